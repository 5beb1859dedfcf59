// The page's one state record; every change schedules one redraw of all views.
import type { SessionTotals, SortDir, SortKey, SpeedLimits, TorrentDetails, TorrentSummary } from "./types.js";

export interface ContextMenu {
  x: number;
  y: number;
  t: TorrentSummary;
}

export interface PageState {
  torrents: TorrentSummary[];
  stats: SessionTotals | null;
  selected_id: number | null;
  details: TorrentDetails | null;
  magnet_input: string;
  error_text: string;
  busy: boolean;
  search_query: string;
  sort_key: SortKey;
  sort_dir: SortDir;
  drag_over: boolean;
  is_maximized: boolean;
  context_menu: ContextMenu | null;
  speed_limits: SpeedLimits;
  limits_popover_open: boolean;
  limit_download_text: number | string | null;
  limit_upload_text: number | string | null;
}

export const page_state: PageState = {
  torrents: [],
  stats: null,
  selected_id: null,
  details: null,
  magnet_input: "",
  error_text: "",
  busy: false,
  search_query: "",
  sort_key: "name",
  sort_dir: "asc",
  drag_over: false,
  is_maximized: false,
  context_menu: null,
  speed_limits: { download_kbps: 0, upload_kbps: 0 },
  limits_popover_open: false,
  limit_download_text: "0",
  limit_upload_text: "0",
};

const views: (() => void)[] = [];
let scheduled = false;

export function add_view(render: () => void): void {
  views.push(render);
}

export function render_now(): void {
  scheduled = false;
  for (const render of views) render();
}

export function update(patch: Partial<PageState>): void {
  Object.assign(page_state, patch);
  if (scheduled) return;
  scheduled = true;
  queueMicrotask(render_now);
}
