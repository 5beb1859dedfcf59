// Records as the program's commands answer them (snake-case keys).

export interface TorrentSummary {
  id: number;
  name: string;
  info_hash: string;
  total_bytes: number;
  progress_bytes: number;
  uploaded_bytes: number;
  download_speed_bps: number | null;
  upload_speed_bps: number | null;
  state: string;
  finished: boolean;
  live_peers: number;
  seen_peers: number;
  eta_seconds: number | null;
}

export interface SessionTotals {
  torrent_count: number;
  download_speed_bps: number | null;
  upload_speed_bps: number | null;
  total_downloaded: number;
  total_uploaded: number;
  dht_nodes: number;
}

export interface TorrentFileEntry {
  name: string;
  length: number;
  downloaded: number;
}

export interface TorrentPeerEntry {
  address: string;
  state: string;
  downloaded: number;
}

export interface TorrentDetails {
  id: number;
  name: string;
  info_hash: string;
  state: string;
  total_bytes: number;
  progress_bytes: number;
  uploaded_bytes: number;
  files: TorrentFileEntry[];
  peers: TorrentPeerEntry[];
  trackers: string[];
}

export interface SpeedLimits {
  download_kbps: number;
  upload_kbps: number;
}

export type SortKey = "name" | "size" | "progress" | "down" | "up" | "peers" | "eta" | "status";
export type SortDir = "asc" | "desc";
