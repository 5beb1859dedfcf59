import { test } from "node:test";
import * as assert from "node:assert/strict";
import {
  eta_cell_text,
  format_duration,
  format_size,
  format_speed,
  is_paused,
  progress_percent,
  progress_text,
  details_ratio_text,
  status_kind,
  status_label,
  torrent_count_text,
} from "../src/format.js";

test("format_size", () => {
  const cases: [number, string][] = [
    [0, "0 B"],
    [1023, "1023 B"],
    [512.5, "512.5 B"],
    [1024, "1.0 KB"],
    [1075, "1.0 KB"],
    [1280, "1.3 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [3 * 1048576, "3.0 MB"],
    [1073741824, "1.0 GB"],
    [1099511627776, "1.0 TB"],
    [1125899906842624, "1024.0 TB"],
  ];
  for (const [value, text] of cases) assert.equal(format_size(value), text, String(value));
});

test("format_speed", () => {
  const cases: [number, string][] = [
    [0, "0 B/s"],
    [12.5, "12.5 B/s"],
    [512.5, "512.5 B/s"],
    [1 / 3, "0.3333333333333333 B/s"],
    [1536, "1.5 KB/s"],
  ];
  for (const [value, text] of cases) assert.equal(format_speed(value), text, String(value));
  assert.equal(format_speed(null), "—");
});

test("format_duration", () => {
  const cases: [number | null, string][] = [
    [null, "—"],
    [0, "0s"],
    [45, "45s"],
    [59, "59s"],
    [60, "1m 0s"],
    [187, "3m 7s"],
    [3599, "59m 59s"],
    [3600, "1h 0m"],
    [3661, "1h 1m"],
    [7500, "2h 5m"],
    [86399, "23h 59m"],
    [86400, "1d 0h"],
    [90000, "1d 1h"],
    [100800, "1d 4h"],
    [365 * 86400, "365d 0h"],
  ];
  for (const [value, text] of cases) assert.equal(format_duration(value), text, String(value));
});

test("progress_percent and its text", () => {
  const cases: [number, number, number, string][] = [
    [0, 0, 0, "0.0%"],
    [5, 0, 0, "0.0%"],
    [300, 200, 100, "100.0%"],
    [1, 3, 33.33333333333333, "33.3%"],
    [1999, 2000, 99.95, "100.0%"],
    [1, 2, 50, "50.0%"],
  ];
  for (const [progress_bytes, total_bytes, width, text] of cases) {
    const t = { progress_bytes, total_bytes };
    assert.equal(progress_percent(t), width, `${progress_bytes}/${total_bytes}`);
    assert.equal(progress_text(t), text, `${progress_bytes}/${total_bytes}`);
  }
});

test("ratio in the ETA cell and in the details pane", () => {
  const eta: [boolean, number, number, number | null, string][] = [
    [true, 0, 0, null, "ratio —"],
    [true, 1000, 2000, null, "ratio 0.50"],
    [true, 17, 8, 5, "ratio 2.13"],
    [false, 1000, 2000, 3661, "1h 1m"],
    [false, 0, 0, null, "—"],
  ];
  for (const [finished, uploaded_bytes, progress_bytes, eta_seconds, text] of eta) {
    assert.equal(eta_cell_text({ finished, uploaded_bytes, progress_bytes, eta_seconds }), text);
  }
  const details: [number, number, string][] = [
    [0, 0, "—"],
    [5, 0, "—"],
    [1000, 3000, "0.333"],
    [2, 3, "0.667"],
    [2000, 1000, "2.000"],
  ];
  for (const [uploaded, progress, text] of details) assert.equal(details_ratio_text(uploaded, progress), text);
});

test("status label, kind and paused test", () => {
  const cases: [string, boolean, string, string, boolean][] = [
    ["Initializing", false, "Initierer", "downloading", false],
    ["Live", false, "Lastes ned", "downloading", false],
    ["Paused", false, "Pause", "paused", true],
    ["Error", false, "Feil", "downloading", false],
    ["Paused", true, "Ferdig", "paused", true],
    ["Live", true, "Seeder", "seeding", false],
    ["Initializing", true, "Seeder", "seeding", false],
    ["Error", true, "Seeder", "seeding", false],
    ["Checking", false, "Checking", "downloading", false],
    ["PAUSING", false, "Pause", "paused", true],
  ];
  for (const [state, finished, label, kind, paused] of cases) {
    const t = { state, finished };
    assert.equal(status_label(t), label, `${state}/${finished}`);
    assert.equal(status_kind(t), kind, `${state}/${finished}`);
    assert.equal(is_paused(t), paused, `${state}/${finished}`);
  }
});

test("torrent_count_text", () => {
  const cases: [number, string][] = [
    [0, "0 torrents"],
    [1, "1 torrent"],
    [2, "2 torrents"],
    [11, "11 torrents"],
  ];
  for (const [count, text] of cases) assert.equal(torrent_count_text(count), text);
});
