// What the page does: polling, adding, per-torrent operations, the menu, the limits.
import { invoke, listen, shell } from "./bridge.js";
import {
  error_text_of,
  menu_position,
  next_sort,
  parse_limit,
  picked_path,
  removal_question,
  torrent_paths,
  update_message,
} from "./logic.js";
import { page_state, update } from "./state.js";
import type { SessionTotals, SortKey, SpeedLimits, TorrentDetails, TorrentSummary } from "./types.js";

function fail(failure: unknown): void {
  update({ error_text: error_text_of(failure) });
}

export async function refresh(): Promise<void> {
  try {
    const torrents = await invoke<TorrentSummary[]>("list_torrents");
    update({ torrents });
    const stats = await invoke<SessionTotals>("session_stats");
    update({ stats });
  } catch (failure) {
    console.error(failure);
    return;
  }
  if (page_state.selected_id !== null) await refresh_details();
}

export async function refresh_details(): Promise<void> {
  const id = page_state.selected_id;
  if (id === null) {
    update({ details: null });
    return;
  }
  try {
    const details = await invoke<TorrentDetails>("get_torrent_details", { id });
    // An answer for a torrent that is no longer selected would show under the wrong rows.
    if (page_state.selected_id === id) update({ details });
  } catch (failure) {
    console.error(failure);
    if (page_state.selected_id === id) update({ details: null });
  }
}

export async function submit_add_form(event: Event): Promise<void> {
  event.preventDefault();
  const magnet = page_state.magnet_input.trim();
  if (magnet === "") {
    update({ error_text: "Tomt felt — lim inn en magnet-lenke først" });
    return;
  }
  update({ busy: true, error_text: "" });
  try {
    await invoke("add_magnet", { magnet });
    update({ magnet_input: "" });
    await refresh();
  } catch (failure) {
    fail(failure);
  } finally {
    update({ busy: false });
  }
}

export async function pick_torrent_file(): Promise<void> {
  update({ busy: true, error_text: "" });
  try {
    const picked = await shell<unknown>("dialog", "open", {
      filters: [{ name: "Torrent", extensions: ["torrent"] }],
      multiple: false,
    });
    const path = picked_path(picked);
    if (path === null) return;
    await invoke("add_torrent_file", { path });
    await refresh();
  } catch (failure) {
    fail(failure);
  } finally {
    update({ busy: false });
  }
}

async function add_dropped(paths: readonly string[]): Promise<void> {
  const kept = torrent_paths(paths);
  for (const path of kept) {
    try {
      await invoke("add_torrent_file", { path });
    } catch (failure) {
      fail(failure);
    }
  }
  if (kept.length > 0) await refresh();
}

// One subscription per notification kind that matters (enter changes nothing); the handle stops them all.
export async function handle_drag_drop(): Promise<() => Promise<void>> {
  const stops = await Promise.all([
    listen("drag-over", () => update({ drag_over: true })),
    listen("drag-leave", () => update({ drag_over: false })),
    listen("drag-drop", (e) => {
      update({ drag_over: false });
      const paths = (e.payload as { paths?: unknown } | null)?.paths;
      void add_dropped(Array.isArray(paths) ? paths.map(String) : []);
    }),
  ]);
  return async () => {
    await Promise.all(stops.map((stop) => stop()));
  };
}

interface UpdateInfo {
  version: string;
  body?: string | null;
}

export async function check_for_update(): Promise<void> {
  try {
    const found = await shell<UpdateInfo | null>("updater", "check", {});
    if (!found) return;
    const yes = await shell<boolean>("dialog", "message", {
      title: "Oppdatering tilgjengelig",
      message: update_message(found.version, found.body),
      kind: "info",
      buttons: "yesNo",
    });
    if (yes !== true) return;
    await shell("updater", "download_and_install", {});
    await shell("process", "restart", {});
  } catch (failure) {
    console.warn("Update check failed:", failure);
  }
}

export async function load_speed_limits(): Promise<void> {
  try {
    const speed_limits = await invoke<SpeedLimits>("get_speed_limits");
    update({ speed_limits });
  } catch (failure) {
    console.warn("Loading speed limits failed:", failure);
  }
}

export async function read_maximized(): Promise<void> {
  try {
    const is_maximized = await shell<boolean>("window", "is_maximized");
    update({ is_maximized: is_maximized === true });
  } catch {
    // The last known state stays.
  }
}

export function window_op(operation: string): Promise<unknown> {
  return shell("window", operation).catch(() => undefined);
}

export async function toggle_maximize(): Promise<void> {
  await window_op("toggle_maximize");
  await read_maximized();
}

// Table

export function set_sort(key: SortKey): void {
  update(next_sort(page_state.sort_key, page_state.sort_dir, key));
}

export function toggle_selection(t: TorrentSummary): void {
  update({ selected_id: page_state.selected_id === t.id ? null : t.id });
  void refresh_details();
}

// Per-torrent operations, shared by the table's buttons and the context menu

// A failure goes to the banner and skips the refresh.
async function torrent_command(command: "pause_torrent" | "resume_torrent", t: TorrentSummary): Promise<void> {
  try {
    await invoke(command, { id: t.id });
  } catch (failure) {
    fail(failure);
    return;
  }
  await refresh();
}

export const request_pause = (t: TorrentSummary): Promise<void> => torrent_command("pause_torrent", t);
export const request_resume = (t: TorrentSummary): Promise<void> => torrent_command("resume_torrent", t);

export async function request_removal(
  t: TorrentSummary,
  delete_files: boolean,
  answered: () => void = () => {},
): Promise<void> {
  let yes: boolean;
  try {
    yes = await shell<boolean>("dialog", "message", {
      title: "Orvalstream",
      message: removal_question(t.name, delete_files),
      kind: "warning",
      buttons: "okCancel",
    });
  } catch (failure) {
    answered();
    fail(failure);
    return;
  }
  answered();
  if (yes !== true) return;
  try {
    await invoke("remove_torrent", { id: t.id, deleteFiles: delete_files });
  } catch (failure) {
    fail(failure);
    return;
  }
  await refresh();
}

// Context menu

export function open_context_menu(event: MouseEvent, t: TorrentSummary): void {
  event.preventDefault();
  const { x, y } = menu_position(event.clientX, event.clientY, window.innerWidth, window.innerHeight);
  update({ context_menu: { x, y, t } });
}

export function close_context_menu(): void {
  update({ context_menu: null });
}

export async function copy_text(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch (failure) {
    update({ error_text: `Kunne ikke kopiere: ${String(failure)}` });
  }
}

export async function copy_magnet_link(t: TorrentSummary): Promise<void> {
  try {
    const link = await invoke<string>("get_magnet_link", { id: t.id });
    await copy_text(link);
  } catch (failure) {
    fail(failure);
  } finally {
    close_context_menu();
  }
}

export async function copy_info_hash(t: TorrentSummary): Promise<void> {
  await copy_text(t.info_hash);
  close_context_menu();
}

export async function show_download_folder(): Promise<void> {
  try {
    await invoke("open_download_folder");
  } catch (failure) {
    fail(failure);
  } finally {
    close_context_menu();
  }
}

// Speed limits

export function open_limits_popover(): void {
  update({
    limit_download_text: String(page_state.speed_limits.download_kbps),
    limit_upload_text: String(page_state.speed_limits.upload_kbps),
    limits_popover_open: true,
  });
}

export function close_limits_popover(): void {
  update({ limits_popover_open: false });
}

export async function save_speed_limits(): Promise<void> {
  const downloadKbps = parse_limit(page_state.limit_download_text);
  const uploadKbps = parse_limit(page_state.limit_upload_text);
  try {
    const speed_limits = await invoke<SpeedLimits>("set_speed_limits", { downloadKbps, uploadKbps });
    update({ speed_limits, limits_popover_open: false });
  } catch (failure) {
    fail(failure);
  }
}
