import { test } from "node:test";
import * as assert from "node:assert/strict";
import {
  menu_position,
  next_sort,
  parse_limit,
  picked_path,
  removal_question,
  sort_mark,
  torrent_paths,
  update_message,
  visible_torrents,
} from "../src/logic.js";
import type { SortDir, SortKey, TorrentSummary } from "../src/types.js";

function torrent(id: number, fields: Partial<TorrentSummary> = {}): TorrentSummary {
  return {
    id,
    name: `t${id}`,
    info_hash: "0".repeat(40),
    total_bytes: 100,
    progress_bytes: 0,
    uploaded_bytes: 0,
    download_speed_bps: 0,
    upload_speed_bps: 0,
    state: "Live",
    finished: false,
    live_peers: 0,
    seen_peers: 0,
    eta_seconds: null,
    ...fields,
  };
}

const ids = (list: TorrentSummary[]) => list.map((t) => t.id);

test("search filters by trimmed, lower-cased name, also when blank-padded", () => {
  const list = [torrent(1, { name: "ubuntu-24.04.iso" }), torrent(2, { name: "Debian" }), torrent(3, { name: "UBUNTU docs" })];
  const cases: [string, number[]][] = [
    ["", [2, 3, 1]],
    ["   ", [2, 3, 1]],
    ["  UBUNTU \n", [3, 1]],
    ["deb", [2]],
    ["fedora", []],
  ];
  for (const [query, expected] of cases) {
    assert.deepEqual(ids(visible_torrents(list, query, "name", "asc")), expected, JSON.stringify(query));
  }
});

test("sorting by each key, both directions, stable for ties", () => {
  const list = [
    torrent(1, { name: "b", total_bytes: 10, progress_bytes: 5, eta_seconds: 50, state: "Paused" }),
    torrent(2, { name: "a", total_bytes: 30, progress_bytes: 3, eta_seconds: null, state: "Error" }),
    torrent(3, { name: "å", total_bytes: 10, progress_bytes: 0, eta_seconds: 10, state: "Live", finished: true }),
    torrent(4, { name: "B2", total_bytes: 0, progress_bytes: 0, eta_seconds: 20, state: "Initializing" }),
  ];
  const cases: [SortKey, SortDir, number[]][] = [
    ["name", "asc", [2, 1, 4, 3]],
    ["name", "desc", [3, 4, 1, 2]],
    ["size", "desc", [2, 1, 3, 4]],
    ["size", "asc", [4, 1, 3, 2]],
    ["progress", "desc", [1, 2, 3, 4]],
    ["progress", "asc", [3, 4, 2, 1]],
    ["eta", "asc", [3, 4, 1, 2]],
    ["eta", "desc", [2, 1, 4, 3]],
    ["status", "asc", [2, 4, 1, 3]],
    ["peers", "desc", [1, 2, 3, 4]],
    ["peers", "asc", [1, 2, 3, 4]],
  ];
  for (const [key, dir, expected] of cases) {
    assert.deepEqual(ids(visible_torrents(list, "", key, dir)), expected, `${key} ${dir}`);
  }
});

test("status sort orders the Norwegian labels by code unit", () => {
  const list = [
    torrent(1, { state: "Live", finished: true }),
    torrent(2, { state: "Paused" }),
    torrent(3, { state: "Live" }),
    torrent(4, { state: "Initializing" }),
    torrent(5, { state: "Paused", finished: true }),
    torrent(6, { state: "Error" }),
  ];
  assert.deepEqual(ids(visible_torrents(list, "", "status", "asc")), [6, 5, 4, 3, 2, 1]);
});

test("header clicks: first click descends, next flips", () => {
  const cases: [SortKey, SortDir, SortKey, SortKey, SortDir][] = [
    ["name", "asc", "size", "size", "desc"],
    ["size", "desc", "size", "size", "asc"],
    ["size", "asc", "size", "size", "desc"],
    ["size", "asc", "progress", "progress", "desc"],
    ["eta", "desc", "name", "name", "asc"],
  ];
  for (const [key, dir, clicked, new_key, new_dir] of cases) {
    assert.deepEqual(next_sort(key, dir, clicked), { sort_key: new_key, sort_dir: new_dir });
  }
  assert.equal(sort_mark("size", "name", "asc"), "");
  assert.equal(sort_mark("size", "size", "desc"), " ▾");
  assert.equal(sort_mark("size", "size", "asc"), " ▴");
});

test("context menu placement", () => {
  const cases: [number, number, number, number, number, number][] = [
    [100, 100, 1000, 650, 100, 100],
    [990, 640, 1000, 650, 762, 362],
    [50, 10, 200, 650, -38, 10],
    [10, 50, 1000, 200, 10, -88],
  ];
  for (const [cx, cy, w, h, x, y] of cases) assert.deepEqual(menu_position(cx, cy, w, h), { x, y });
});

test("speed-limit field readings", () => {
  const cases: [number | string | null, number][] = [
    ["500", 500],
    ["0", 0],
    [12.7, 12],
    [-5, 0],
    [null, 0],
    ["", 0],
    [250, 250],
    [5e-7, 0],
    [-0.5, 0],
    [1e21, 1e21],
  ];
  for (const [value, kbps] of cases) assert.equal(parse_limit(value), kbps, String(value));
});

test("dialog texts", () => {
  assert.equal(removal_question('a "b"', true), 'Fjerne "a "b"" og slette nedlastede filer?');
  assert.equal(removal_question("x", false), 'Fjerne "x" (behold filer)?');
  assert.equal(update_message("1.2.0", "Fixes"), "Ny versjon tilgjengelig: 1.2.0\n\nFixes\n\nLast ned og installer nå?");
  assert.equal(update_message("1.2.0", undefined), "Ny versjon tilgjengelig: 1.2.0\n\n\n\nLast ned og installer nå?");
});

test("dropped and picked paths", () => {
  assert.deepEqual(torrent_paths(["/a/x.TORRENT", "/a/notes.txt", "/b/y.torrent", "/c/torrent"]), ["/a/x.TORRENT", "/b/y.torrent"]);
  assert.equal(picked_path(null), null);
  assert.equal(picked_path("/a.torrent"), "/a.torrent");
  assert.equal(picked_path({ path: "/b.torrent" }), "/b.torrent");
});
