// Small element builders; text always goes in through textContent.

type Attrs = Record<string, string | number | boolean | undefined>;

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: (Node | string)[]
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === false) continue;
    if (name === "class") node.className = String(value);
    else if (name === "text") node.textContent = String(value);
    else node.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of children) node.append(typeof child === "string" ? document.createTextNode(child) : child);
  return node;
}

const SVG_NS = "http://www.w3.org/2000/svg";

export function svg(attrs: Attrs, ...shapes: [string, Attrs][]): SVGSVGElement {
  const root = document.createElementNS(SVG_NS, "svg");
  root.setAttribute("aria-hidden", "true");
  for (const [name, value] of Object.entries(attrs)) root.setAttribute(name, String(value));
  for (const [tag, shape_attrs] of shapes) {
    const shape = document.createElementNS(SVG_NS, tag);
    for (const [name, value] of Object.entries(shape_attrs)) shape.setAttribute(name, String(value));
    root.append(shape);
  }
  return root;
}

// Setters that touch the DOM only on change, so a poll a second leaves untouched nodes alone.
export function set_text(node: Node, text: string): void {
  if (node.textContent !== text) node.textContent = text;
}

export function set_attr(node: Element, name: string, value: string | null): void {
  if (value === null) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
  } else if (node.getAttribute(name) !== value) {
    node.setAttribute(name, value);
  }
}

export function set_class(node: Element, name: string): void {
  if (node.getAttribute("class") !== name) node.setAttribute("class", name);
}

// Keeps `parent`'s children equal to `wanted`, moving existing nodes instead of rebuilding them.
export function reconcile(parent: Node, wanted: readonly Node[]): void {
  for (let i = 0; i < wanted.length; i++) {
    const node = wanted[i]!;
    if (parent.childNodes[i] !== node) parent.insertBefore(node, parent.childNodes[i] ?? null);
  }
  while (parent.childNodes.length > wanted.length) parent.lastChild!.remove();
}

// Shows or hides an element at a fixed place marked by an anchor comment.
export function place(anchor: Comment, node: Element, present: boolean): void {
  if (present) {
    if (node.nextSibling !== anchor || node.parentNode !== anchor.parentNode) anchor.before(node);
  } else if (node.parentNode) {
    node.remove();
  }
}
