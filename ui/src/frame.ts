// Title bar, header, add form, error banner and drop overlay.
import { pick_torrent_file, submit_add_form, toggle_maximize, window_op } from "./actions.js";
import { el, set_attr, set_text, svg } from "./dom.js";
import { torrent_count_text } from "./format.js";
import { page_state, update } from "./state.js";

const ICON = { width: 10, height: 10, viewBox: "0 0 10 10", fill: "none", stroke: "currentColor", "stroke-width": 1 };

function maximize_icon(maximized: boolean): SVGSVGElement {
  if (maximized) {
    return svg(ICON, ["rect", { x: 0.5, y: 2.5, width: 7, height: 7 }], ["path", { d: "M2.5 2.5V0.5H9.5V7.5H7.5" }]);
  }
  return svg(ICON, ["rect", { x: 0.5, y: 0.5, width: 9, height: 9 }]);
}

export function build_titlebar(): { node: HTMLElement; render: () => void } {
  const drag = { "data-drag-region": "" };
  const title = el(
    "div",
    { class: "titlebar-title", ...drag },
    el("img", { class: "titlebar-icon", src: "/orvalstream-icon.png", alt: "", draggable: "false", ...drag }),
    el("span", { ...drag, text: "Orvalstream" }),
  );
  const minimize = el("button", { type: "button", class: "tb-btn", title: "Minimer", "aria-label": "Minimer" });
  minimize.append(svg(ICON, ["path", { d: "M0 5.5H10" }]));
  minimize.addEventListener("click", () => void window_op("minimize"));

  const maximize = el("button", { type: "button", class: "tb-btn", title: "Maksimer", "aria-label": "Maksimer" });
  let drawn_maximized: boolean | null = null;
  maximize.addEventListener("click", () => void toggle_maximize());

  const close = el("button", { type: "button", class: "tb-btn close", title: "Lukk", "aria-label": "Lukk" });
  close.append(svg(ICON, ["path", { d: "M0.5 0.5L9.5 9.5M9.5 0.5L0.5 9.5" }]));
  close.addEventListener("click", () => void window_op("close"));

  const bar = el("div", { class: "titlebar", ...drag }, title, el("div", { class: "titlebar-buttons" }, minimize, maximize, close));

  // Only a press directly on a marked element moves the window; the buttons are unmarked.
  const on_marked = (e: MouseEvent) => e.button === 0 && e.target instanceof Element && e.target.hasAttribute("data-drag-region");
  bar.addEventListener("mousedown", (e) => {
    if (on_marked(e) && e.detail < 2) void window_op("start_dragging");
  });
  bar.addEventListener("dblclick", (e) => {
    if (on_marked(e)) void window_op("internal_toggle_maximize");
  });

  const render = () => {
    const maximized = page_state.is_maximized;
    set_attr(maximize, "title", maximized ? "Gjenopprett" : "Maksimer");
    if (drawn_maximized !== maximized) {
      maximize.replaceChildren(maximize_icon(maximized));
      drawn_maximized = maximized;
    }
  };
  return { node: bar, render };
}

export function build_drop_overlay(): HTMLElement {
  return el("div", { class: "drop-overlay" }, el("div", { class: "drop-msg", text: "Slipp .torrent-fil her" }));
}

export function build_header(): { node: HTMLElement; render: () => void } {
  const count = el("span", { class: "muted" });
  const node = el("header", { class: "header" }, el("h1", { text: "Orvalstream" }), count);
  return { node, render: () => set_text(count, torrent_count_text(page_state.torrents.length)) };
}

export function build_add_form(): { node: HTMLElement; render: () => void } {
  const input = el("input", { type: "text", placeholder: "Lim inn magnet-lenke (magnet:?xt=urn:btih:...)" });
  input.addEventListener("input", () => update({ magnet_input: input.value }));
  const submit = el("button", { type: "submit", text: "Legg til" });
  const file = el("button", { type: "button", class: "secondary", title: "Velg en .torrent-fil", text: ".torrent-fil..." });
  file.addEventListener("click", () => void pick_torrent_file());
  const form = el("form", { class: "form" }, input, submit, file);
  form.addEventListener("submit", (e) => void submit_add_form(e));
  const render = () => {
    if (input.value !== page_state.magnet_input) input.value = page_state.magnet_input;
    set_text(submit, page_state.busy ? "Legger til..." : "Legg til");
    input.disabled = page_state.busy;
    submit.disabled = page_state.busy;
    file.disabled = page_state.busy;
  };
  return { node: form, render };
}

export function build_error_banner(): { node: HTMLElement; render: () => void } {
  const node = el("div", { class: "error", role: "alert" });
  return { node, render: () => set_text(node, page_state.error_text) };
}
