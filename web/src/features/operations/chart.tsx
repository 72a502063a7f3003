// Small SVG line charts (no library): a sparkline of one series, and a
// chart of timed points with its scale written beside it.
import type { KpiPoint } from './kpi';

export function Sparkline({ values, label, width = 240, height = 48 }: { values: number[]; label: string; width?: number; height?: number }) {
  if (values.length < 2) return <svg class="spark" width={width} height={height} role="img" aria-label={label} />;
  const max = Math.max(...values);
  const min = Math.min(...values);
  const span = max - min || 1;
  const points = values
    .map((v, i) => `${((i / (values.length - 1)) * width).toFixed(1)},${(height - 2 - ((v - min) / span) * (height - 4)).toFixed(1)}`)
    .join(' ');
  return (
    <svg class="spark" width={width} height={height} viewBox={`0 0 ${width} ${height}`} role="img" aria-label={label}>
      <polyline points={points} fill="none" stroke="currentColor" stroke-width="1.5" />
    </svg>
  );
}

export interface ChartGeometry {
  // One "x,y" pair per known value, oldest first; a null value breaks the line.
  lines: string[];
  dots: { x: number; y: number }[];
  top: number;
}

// Where each point goes: time across, from the first point to the last;
// the value up, from zero to the largest value (at least 1).
export function chartGeometry(points: readonly KpiPoint[], width: number, height: number): ChartGeometry {
  const known = points.filter((p) => p.value !== null);
  const top = Math.max(1, ...known.map((p) => p.value!));
  const first = points[0]?.at ?? 0;
  const span = (points[points.length - 1]?.at ?? first) - first;
  const x = (at: number) => (span > 0 ? ((at - first) / span) * width : width / 2);
  const y = (v: number) => height - 2 - (v / top) * (height - 4);
  const lines: string[] = [];
  let line: string[] = [];
  const dots: { x: number; y: number }[] = [];
  for (const p of points) {
    if (p.value === null) {
      if (line.length) lines.push(line.join(' '));
      line = [];
      continue;
    }
    line.push(`${x(p.at).toFixed(1)},${y(p.value).toFixed(1)}`);
  }
  if (line.length) lines.push(line.join(' '));
  // A lone point has no line to sit on: it is drawn as a dot.
  for (let i = 0; i < points.length; i += 1) {
    const p = points[i]!;
    const alone = p.value !== null && points[i - 1]?.value == null && points[i + 1]?.value == null;
    if (alone) dots.push({ x: x(p.at), y: y(p.value!) });
  }
  return { lines: lines.filter((l) => l.includes(' ')), dots, top };
}

// A chart of timed points: the largest value and zero on the left, the
// first and last times below. `format` writes a value in its unit.
export function LineChart(props: {
  id: string;
  label: string;
  points: readonly KpiPoint[];
  format: (v: number) => string;
  formatTime: (unixSeconds: number) => string;
  empty: string;
  width?: number;
  height?: number;
}) {
  const width = props.width ?? 300;
  const height = props.height ?? 90;
  const { lines, dots, top } = chartGeometry(props.points, width, height);
  const last = props.points.length ? props.points[props.points.length - 1]! : null;
  return (
    <div class="line-chart" data-series={props.id} data-points={String(props.points.length)}
      data-last={last?.value === null || last === null ? '' : String(last.value)}>
      {props.points.length === 0 ? (
        <p class="muted">{props.empty}</p>
      ) : (
        <>
          <div class="chart-body">
            <div class="chart-scale" aria-hidden="true">
              <span>{props.format(top)}</span>
              <span>{props.format(0)}</span>
            </div>
            <svg class="chart" width={width} height={height} viewBox={`0 0 ${width} ${height}`} role="img" aria-label={props.label}>
              <line x1="0" y1={height - 2} x2={width} y2={height - 2} class="chart-axis" />
              {lines.map((points) => <polyline points={points} fill="none" stroke="currentColor" stroke-width="1.5" />)}
              {dots.map((d) => <circle cx={d.x.toFixed(1)} cy={d.y.toFixed(1)} r="2.5" fill="currentColor" />)}
            </svg>
          </div>
          <div class="chart-times muted" aria-hidden="true">
            <span>{props.formatTime(props.points[0]!.at)}</span>
            <span>{props.formatTime(last!.at)}</span>
          </div>
        </>
      )}
    </div>
  );
}
