// Search field, empty texts, the torrent table with keyed row pairs, and the inline details pane.
import {
  open_context_menu,
  request_pause,
  request_removal,
  request_resume,
  set_sort,
  toggle_selection,
} from "./actions.js";
import { el, reconcile, set_attr, set_class, set_text } from "./dom.js";
import {
  details_ratio_text,
  eta_cell_text,
  format_size,
  format_speed,
  is_paused,
  progress_percent,
  progress_text,
  status_kind,
  status_label,
} from "./format.js";
import { sort_mark, visible_torrents } from "./logic.js";
import { page_state, update } from "./state.js";
import type { SortKey, TorrentDetails, TorrentSummary } from "./types.js";

const COLUMNS: [SortKey, string][] = [
  ["size", "Størrelse"],
  ["progress", "Fremdrift"],
  ["down", "Ned"],
  ["up", "Opp"],
  ["peers", "Peers"],
  ["eta", "ETA"],
  ["status", "Status"],
];

class RowGroup {
  t: TorrentSummary;
  readonly name_row: HTMLTableRowElement;
  readonly stats_row: HTMLTableRowElement;
  private readonly name_cell = el("td", { class: "name", colspan: 8 });
  private readonly size = el("td");
  private readonly fill = el("div");
  private readonly pct = el("span", { class: "pct" });
  private readonly down = el("td");
  private readonly up = el("td");
  private readonly live = el("span", { title: "tilkoblet / sett" });
  private readonly seen = el("span", { class: "muted2" });
  private readonly eta = el("td", { class: "num" });
  private readonly state = el("span");
  private readonly actions = el("td", { class: "actions" });
  private readonly resume = el("button", { type: "button", class: "icon", title: "Fortsett", text: "▶" });
  private readonly pause = el("button", { type: "button", class: "icon", title: "Pause", text: "❙❙" });

  constructor(t: TorrentSummary) {
    this.t = t;
    this.name_row = el("tr", {}, this.name_cell);
    const progress = el("td", {}, el("div", { class: "bar" }, this.fill), " ", this.pct);
    const peers = el("td", { class: "num" }, this.live, this.seen);
    const keep = el("button", { type: "button", class: "icon", title: "Fjern (behold filer)", text: "✕" });
    const wipe = el("button", { type: "button", class: "icon danger", title: "Fjern og slett filer", text: "🗑" });
    this.actions.append(this.pause, keep, wipe);
    this.stats_row = el(
      "tr",
      {},
      this.size,
      progress,
      this.down,
      this.up,
      peers,
      this.eta,
      el("td", {}, this.state),
      this.actions,
    );

    this.resume.addEventListener("click", () => void request_resume(this.t));
    this.pause.addEventListener("click", () => void request_pause(this.t));
    keep.addEventListener("click", () => void request_removal(this.t, false));
    wipe.addEventListener("click", () => void request_removal(this.t, true));
    // Clicks in the actions cell never select; right-clicks still reach the row.
    this.actions.addEventListener("click", (e) => e.stopPropagation());
    for (const row of [this.name_row, this.stats_row]) {
      row.addEventListener("click", () => toggle_selection(this.t));
      row.addEventListener("contextmenu", (e) => open_context_menu(e, this.t));
    }
  }

  update(t: TorrentSummary, selected: boolean): void {
    this.t = t;
    set_class(this.name_row, selected ? "name-row selected" : "name-row");
    set_class(this.stats_row, selected ? "stats-row selected" : "stats-row");
    set_text(this.name_cell, t.name);
    set_attr(this.name_cell, "title", t.name);
    set_text(this.size, format_size(t.total_bytes));
    const kind = status_kind(t);
    set_class(this.fill, `fill ${kind}`);
    const width = `${progress_percent(t)}%`;
    if (this.fill.style.width !== width) this.fill.style.width = width;
    set_text(this.pct, progress_text(t));
    set_text(this.down, format_speed(t.download_speed_bps));
    set_text(this.up, format_speed(t.upload_speed_bps));
    set_text(this.live, String(t.live_peers));
    set_text(this.seen, `/${t.seen_peers}`);
    set_text(this.eta, eta_cell_text(t));
    set_class(this.state, `state ${kind}`);
    set_text(this.state, status_label(t));
    const [shown, hidden] = is_paused(t) ? [this.resume, this.pause] : [this.pause, this.resume];
    if (shown.parentNode !== this.actions) {
      hidden.remove();
      this.actions.prepend(shown);
    }
  }
}

// Lists drawn from an array by position: items are updated in place, added or dropped at the end.
function sync_list<T, N extends Element>(parent: Element, items: readonly T[], make: () => N, fill: (node: N, item: T) => void): void {
  while (parent.children.length > items.length) parent.lastElementChild!.remove();
  while (parent.children.length < items.length) parent.append(make());
  items.forEach((item, i) => fill(parent.children[i] as N, item));
}

class DetailsPane {
  readonly row: HTMLTableRowElement;
  private readonly hash = el("code", { class: "v" });
  private readonly state = el("span", { class: "v" });
  private readonly progress = el("span", { class: "v" });
  private readonly uploaded = el("span", { class: "v" });
  private readonly ratio = el("span", { class: "v" });
  private readonly files_head = el("h3");
  private readonly files_empty = el("p", { class: "muted", text: "Venter på metadata..." });
  private readonly files = el("ul", { class: "files" });
  private readonly files_section = el("section", {}, this.files_head);
  private readonly peers_head = el("h3");
  private readonly peers_empty = el("p", { class: "muted", text: "Ingen tilkoblede peers" });
  private readonly peers_body = el("tbody");
  private readonly peers = el(
    "table",
    { class: "peers" },
    el("thead", {}, el("tr", {}, el("th", { text: "Adresse" }), el("th", { text: "Status" }), el("th", { class: "num", text: "Lastet ned" }))),
    this.peers_body,
  );
  private readonly peers_section = el("section", {}, this.peers_head);
  private readonly trackers_head = el("h3");
  private readonly trackers_empty = el("p", { class: "muted", text: "Ingen trackere (DHT-only)" });
  private readonly trackers = el("ul", { class: "trackers" });
  private readonly trackers_section = el("section", {}, this.trackers_head);

  constructor() {
    const kv = (label: string, value: Element) => el("div", { class: "kv" }, el("span", { class: "k", text: label }), value);
    const meta = el(
      "div",
      { class: "meta" },
      kv("Info-hash", this.hash),
      kv("Status", this.state),
      kv("Fremdrift", this.progress),
      kv("Opplastet", this.uploaded),
      kv("Ratio", this.ratio),
    );
    const inline = el("div", { class: "details-inline" }, meta, this.files_section, this.peers_section, this.trackers_section);
    this.row = el("tr", { class: "details-row" }, el("td", { colspan: 8 }, inline));
  }

  update(d: TorrentDetails): void {
    set_text(this.hash, d.info_hash);
    set_text(this.state, d.state);
    set_text(this.progress, `${format_size(d.progress_bytes)} / ${format_size(d.total_bytes)}`);
    set_text(this.uploaded, format_size(d.uploaded_bytes));
    set_text(this.ratio, details_ratio_text(d.uploaded_bytes, d.progress_bytes));

    set_text(this.files_head, `Filer (${d.files.length})`);
    this.show(this.files_section, d.files.length === 0 ? this.files_empty : this.files);
    sync_list(
      this.files,
      d.files,
      () => el("li", {}, el("div", { class: "file-name" }), el("div", { class: "file-bar" }, el("div", { class: "fill" })), el("div", { class: "file-meta" })),
      (li, f) => {
        const [name, bar, meta] = [li.children[0]!, li.children[1]!, li.children[2]!];
        set_text(name, f.name);
        set_attr(name, "title", f.name);
        const width = `${f.length === 0 ? 0 : (f.downloaded / f.length) * 100}%`;
        const fill = bar.firstElementChild as HTMLElement;
        if (fill.style.width !== width) fill.style.width = width;
        set_text(meta, `${format_size(f.downloaded)} / ${format_size(f.length)}`);
      },
    );

    set_text(this.peers_head, `Peers (${d.peers.length})`);
    this.show(this.peers_section, d.peers.length === 0 ? this.peers_empty : this.peers);
    sync_list(
      this.peers_body,
      d.peers,
      () => el("tr", {}, el("td", {}, el("code")), el("td"), el("td", { class: "num" })),
      (tr, p) => {
        set_text(tr.children[0]!.firstElementChild!, p.address);
        set_text(tr.children[1]!, p.state);
        set_text(tr.children[2]!, format_size(p.downloaded));
      },
    );

    set_text(this.trackers_head, `Trackere (${d.trackers.length})`);
    this.show(this.trackers_section, d.trackers.length === 0 ? this.trackers_empty : this.trackers);
    sync_list(
      this.trackers,
      d.trackers,
      () => el("li", {}, el("code")),
      (li, url) => set_text(li.firstElementChild!, url),
    );
  }

  private show(section: Element, body: Element): void {
    if (section.children[1] !== body) {
      section.children[1]?.remove();
      section.append(body);
    }
  }
}

export function build_search(): { node: HTMLInputElement; render: () => void } {
  const node = el("input", { type: "search", class: "search", placeholder: "Søk i navn..." });
  node.addEventListener("input", () => update({ search_query: node.value }));
  return {
    node,
    render: () => {
      if (node.value !== page_state.search_query) node.value = page_state.search_query;
    },
  };
}

export function build_list_area(): { node: HTMLElement; render: () => void } {
  const node = el("div", { class: "list" });
  const empty = el("div", { class: "empty" });
  const headers = COLUMNS.map(([key, label]) => {
    const th = el("th", { class: "sortable", scope: "col" });
    if (key === "progress") th.style.width = "30%";
    th.addEventListener("click", () => set_sort(key));
    return { key, label, th };
  });
  const tbody = el("tbody");
  const table = el("table", {}, el("thead", {}, el("tr", {}, ...headers.map((h) => h.th), el("th"))), tbody);
  const groups = new Map<number, RowGroup>();
  const pane = new DetailsPane();

  const render = () => {
    const s = page_state;
    const visible = visible_torrents(s.torrents, s.search_query, s.sort_key, s.sort_dir);
    if (s.torrents.length === 0 || visible.length === 0) {
      set_text(
        empty,
        s.torrents.length === 0
          ? 'Ingen torrenter ennå. Lim inn en magnet, klikk ".torrent-fil...", eller dra en .torrent-fil hit.'
          : `Ingen torrenter matcher "${s.search_query}".`,
      );
      reconcile(node, [empty]);
    } else {
      reconcile(node, [table]);
    }

    for (const h of headers) {
      set_text(h.th, h.label + sort_mark(h.key, s.sort_key, s.sort_dir));
      set_attr(h.th, "aria-sort", h.key !== s.sort_key ? null : s.sort_dir === "asc" ? "ascending" : "descending");
    }

    const wanted: Node[] = [];
    const seen = new Set<number>();
    for (const t of visible) {
      let group = groups.get(t.id);
      if (!group) {
        group = new RowGroup(t);
        groups.set(t.id, group);
      }
      seen.add(t.id);
      const selected = s.selected_id === t.id;
      group.update(t, selected);
      wanted.push(group.name_row, group.stats_row);
      // Until its own answer arrives, the newly selected torrent shows no pane rather than another's.
      if (selected && s.details?.id === t.id) {
        pane.update(s.details);
        wanted.push(pane.row);
      }
    }
    for (const id of groups.keys()) if (!seen.has(id)) groups.delete(id);
    reconcile(tbody, wanted);
  };
  return { node, render };
}
