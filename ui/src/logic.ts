// Page rules that need no DOM: filtering and sorting, menu placement, form readings, dialog texts.
import { status_label } from "./format.js";
import type { SortDir, SortKey, TorrentSummary } from "./types.js";

const NO_ETA = 9007199254740991;

function sort_value(t: TorrentSummary, key: SortKey): number | string {
  switch (key) {
    case "name":
      return t.name.toLowerCase();
    case "size":
      return t.total_bytes;
    case "progress":
      return t.total_bytes === 0 ? 0 : t.progress_bytes / t.total_bytes;
    case "down":
      return t.download_speed_bps ?? 0;
    case "up":
      return t.upload_speed_bps ?? 0;
    case "peers":
      return t.live_peers;
    case "eta":
      return t.eta_seconds ?? NO_ETA;
    case "status":
      return status_label(t);
  }
}

export function visible_torrents(
  torrents: readonly TorrentSummary[],
  search_query: string,
  sort_key: SortKey,
  sort_dir: SortDir,
): TorrentSummary[] {
  const needle = search_query.trim().toLowerCase();
  const kept = needle === "" ? [...torrents] : torrents.filter((t) => t.name.toLowerCase().includes(needle));
  const sign = sort_dir === "asc" ? 1 : -1;
  const keyed = kept.map((t) => ({ t, v: sort_value(t, sort_key) }));
  // Array sort is stable, and equal values compare 0 in both directions, so "desc" keeps list order for ties.
  keyed.sort((a, b) => (a.v < b.v ? -sign : a.v > b.v ? sign : 0));
  return keyed.map((k) => k.t);
}

export function next_sort(sort_key: SortKey, sort_dir: SortDir, clicked: SortKey): { sort_key: SortKey; sort_dir: SortDir } {
  if (clicked === sort_key) return { sort_key, sort_dir: sort_dir === "asc" ? "desc" : "asc" };
  return { sort_key: clicked, sort_dir: clicked === "name" ? "asc" : "desc" };
}

export function sort_mark(key: SortKey, sort_key: SortKey, sort_dir: SortDir): string {
  if (key !== sort_key) return "";
  return sort_dir === "asc" ? " ▴" : " ▾";
}

export const MENU_WIDTH = 230;
export const MENU_HEIGHT = 280;
const MENU_MARGIN = 8;

export function menu_position(
  client_x: number,
  client_y: number,
  inner_width: number,
  inner_height: number,
): { x: number; y: number } {
  return {
    x: Math.min(client_x, inner_width - MENU_WIDTH - MENU_MARGIN),
    y: Math.min(client_y, inner_height - MENU_HEIGHT - MENU_MARGIN),
  };
}

// A speed-limit field's value as the whole KiB/s to send. An edited field holds a number, cut to its whole
// part as it is: its text form may be exponent notation ("5e-7", "1e+21"), whose leading digits are not its value.
export function parse_limit(value: number | string | null): number {
  const n = typeof value === "number" ? Math.trunc(value) : parseInt(String(value), 10);
  return n > 0 ? n : 0;
}

export function removal_question(name: string, delete_files: boolean): string {
  return delete_files ? `Fjerne "${name}" og slette nedlastede filer?` : `Fjerne "${name}" (behold filer)?`;
}

export function update_message(version: string, body: string | null | undefined): string {
  return `Ny versjon tilgjengelig: ${version}\n\n${body ?? ""}\n\nLast ned og installer nå?`;
}

export function torrent_paths(paths: readonly string[]): string[] {
  return paths.filter((p) => p.toLowerCase().endsWith(".torrent"));
}

// The file dialog answers a path, or a record with a `path` field.
export function picked_path(picked: unknown): string | null {
  if (picked === null || picked === undefined) return null;
  if (typeof picked === "string") return picked;
  return String((picked as { path?: unknown }).path);
}

export function error_text_of(failure: unknown): string {
  return String(failure);
}
