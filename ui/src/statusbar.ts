// Status bar with the session totals, and the speed-limit popover behind its gear button.
import { close_limits_popover, open_limits_popover, save_speed_limits } from "./actions.js";
import { el, set_text, svg } from "./dom.js";
import { format_size, format_speed, torrent_count_text } from "./format.js";
import { page_state, update } from "./state.js";

function gear_points(): string {
  const points: string[] = [];
  const teeth = 8;
  for (let i = 0; i < teeth * 4; i++) {
    const angle = (i / (teeth * 4)) * Math.PI * 2;
    const radius = i % 4 < 2 ? 10 : 7.5;
    points.push(`${(12 + radius * Math.cos(angle)).toFixed(2)},${(12 + radius * Math.sin(angle)).toFixed(2)}`);
  }
  return points.join(" ");
}

function gear_icon(): SVGSVGElement {
  return svg(
    { width: 14, height: 14, viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", "stroke-width": 2, "stroke-linejoin": "round" },
    ["circle", { cx: 12, cy: 12, r: 3 }],
    ["polygon", { points: gear_points() }],
  );
}

class SpeedItem {
  readonly node: HTMLElement;
  private readonly speed = document.createTextNode("");
  private readonly cap = el("span", { class: "cap" });
  private readonly total = el("span", { class: "muted2" });

  constructor(private readonly arrow: string, title: string) {
    this.node = el("span", { title });
    this.node.append(this.speed, this.cap, " ", this.total);
  }

  update(speed_bps: number | null, limit_kbps: number, total_bytes: number): void {
    set_text(this.speed, `${this.arrow} ${format_speed(speed_bps)} `);
    if (limit_kbps > 0) {
      set_text(this.cap, `(cap ${limit_kbps}KB/s)`);
      this.cap.title = `Cap: ${limit_kbps} KB/s`;
      if (!this.cap.isConnected) this.speed.after(this.cap);
    } else {
      this.cap.remove();
    }
    set_text(this.total, `(${format_size(total_bytes)})`);
  }
}

export function build_statusbar(): { node: HTMLElement; render: () => void } {
  const count = el("span", { title: "Aktive torrenter" });
  const down = new SpeedItem("↓", "Total nedlasting denne økten");
  const up = new SpeedItem("↑", "Total opplasting denne økten");
  const dht = el("span", { title: "DHT-noder i routing-tabellen" });
  const sep = () => el("span", { class: "sep", text: "|" });
  const gear = el("button", { type: "button", class: "sb-btn", title: "Hastighetsgrenser", "aria-label": "Hastighetsgrenser" }, gear_icon());
  gear.addEventListener("click", open_limits_popover);
  const node = el("footer", { class: "statusbar" }, count, sep(), down.node, sep(), up.node, sep(), dht, el("span", { class: "grow" }), gear);

  const render = () => {
    const stats = page_state.stats;
    if (!stats) return;
    const limits = page_state.speed_limits;
    set_text(count, torrent_count_text(stats.torrent_count));
    down.update(stats.download_speed_bps, limits.download_kbps, stats.total_downloaded);
    up.update(stats.upload_speed_bps, limits.upload_kbps, stats.total_uploaded);
    set_text(dht, `DHT: ${stats.dht_nodes}`);
  };
  return { node, render };
}

// Built afresh at each opening, so the fields start from the stored limits and edits die with the box.
export function build_limits_popover(): HTMLElement[] {
  const overlay = el("div", { class: "overlay" });
  overlay.addEventListener("click", close_limits_popover);

  const field = (value: number | string | null, store: (v: number | null) => void) => {
    const input = el("input", { type: "number", min: 0 });
    input.value = value === null ? "" : String(value);
    input.addEventListener("input", () => store(Number.isNaN(input.valueAsNumber) ? null : input.valueAsNumber));
    return input;
  };
  const down = field(page_state.limit_download_text, (v) => update({ limit_download_text: v }));
  const up = field(page_state.limit_upload_text, (v) => update({ limit_upload_text: v }));
  const cancel = el("button", { type: "button", class: "secondary", text: "Avbryt" });
  cancel.addEventListener("click", close_limits_popover);
  const save = el("button", { type: "button", text: "Lagre" });
  save.addEventListener("click", () => void save_speed_limits());

  const heading = el("h3", { id: "limits-heading", text: "Hastighetsgrenser" });
  const box = el(
    "div",
    { class: "limits-popover", role: "dialog", "aria-labelledby": "limits-heading" },
    heading,
    el("p", { class: "hint", text: "0 = ingen grense" }),
    el("label", {}, "Nedlasting (KB/s)", down),
    el("label", {}, "Opplasting (KB/s)", up),
    el("div", { class: "actions" }, cancel, save),
  );
  return [overlay, box];
}
