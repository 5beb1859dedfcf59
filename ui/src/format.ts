// Display formats and status labels: pure functions, no DOM, no commands.
import type { TorrentSummary } from "./types.js";

const UNITS = ["KB", "MB", "GB", "TB"];

export function format_size(value: number): string {
  if (value < 1024) return `${value} B`;
  let quotient = value / 1024;
  let index = 0;
  // The unit is picked before rounding, so 1023.95..1024 KB reads "1024.0 KB".
  while (quotient >= 1024 && index < 3) {
    quotient /= 1024;
    index += 1;
  }
  return `${quotient.toFixed(1)} ${UNITS[index]}`;
}

// The list command sends null for a speed that is not a finite number.
export function format_speed(value: number | null | undefined): string {
  if (value === null || value === undefined) return "—";
  return `${format_size(value)}/s`;
}

export function format_duration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined) return "—";
  if (seconds < 60) return `${seconds}s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ${Math.floor((seconds % 3600) / 60)}m`;
  return `${Math.floor(seconds / 86400)}d ${Math.floor((seconds % 86400) / 3600)}h`;
}

type Progress = Pick<TorrentSummary, "progress_bytes" | "total_bytes">;

export function progress_percent(t: Progress): number {
  if (t.total_bytes === 0) return 0;
  return Math.min(100, (t.progress_bytes / t.total_bytes) * 100);
}

export function progress_text(t: Progress): string {
  return `${progress_percent(t).toFixed(1)}%`;
}

export function share_ratio(uploaded_bytes: number, progress_bytes: number): number | null {
  return progress_bytes > 0 ? uploaded_bytes / progress_bytes : null;
}

export function details_ratio_text(uploaded_bytes: number, progress_bytes: number): string {
  const ratio = share_ratio(uploaded_bytes, progress_bytes);
  return ratio === null ? "—" : ratio.toFixed(3);
}

type Status = Pick<TorrentSummary, "state" | "finished">;

export function is_paused(t: Pick<TorrentSummary, "state">): boolean {
  return t.state.toLowerCase().includes("paus");
}

export function status_label(t: Status): string {
  const state = t.state.toLowerCase();
  if (state.includes("paus")) return t.finished ? "Ferdig" : "Pause";
  if (t.finished) return "Seeder";
  if (state.includes("live")) return "Lastes ned";
  if (state.includes("init")) return "Initierer";
  if (state.includes("error")) return "Feil";
  return t.state;
}

export type StatusKind = "paused" | "seeding" | "downloading";

export function status_kind(t: Status): StatusKind {
  if (is_paused(t)) return "paused";
  return t.finished ? "seeding" : "downloading";
}

export function eta_cell_text(
  t: Pick<TorrentSummary, "finished" | "uploaded_bytes" | "progress_bytes" | "eta_seconds">,
): string {
  if (t.finished) {
    const ratio = share_ratio(t.uploaded_bytes, t.progress_bytes);
    return ratio === null ? "ratio —" : `ratio ${ratio.toFixed(2)}`;
  }
  return format_duration(t.eta_seconds);
}

export function torrent_count_text(count: number): string {
  return `${count} torrent${count === 1 ? "" : "s"}`;
}
