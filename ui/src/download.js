// Turns successive "downloading" statuses into what the user wants to know:
// how much, how fast and how long is left. Speed is measured over the last
// few seconds so a short stall or burst does not swing the estimate.

const WINDOW_MS = 8000;
const MB = 1024 * 1024;

export class DownloadMeter {
  constructor(now = () => performance.now()) {
    this.now = now;
    this.samples = [];
  }

  // Feeds one status; statuses other than downloading reset the meter.
  update(status) {
    if (status?.state !== 'downloading') {
      this.samples = [];
      return;
    }
    const last = this.samples.at(-1);
    if (last && status.downloaded < last.bytes) this.samples = [];  // a new download began
    const time = this.now();
    this.samples.push({ time, bytes: status.downloaded });
    while (this.samples.length > 2 && time - this.samples[0].time > WINDOW_MS) this.samples.shift();
  }

  // Bytes per second, or null until two samples are apart in time.
  speed() {
    if (this.samples.length < 2) return null;
    const first = this.samples[0];
    const last = this.samples.at(-1);
    const seconds = (last.time - first.time) / 1000;
    if (seconds <= 0) return null;
    return (last.bytes - first.bytes) / seconds;
  }

  // Seconds left, or null when the size or the speed is unknown.
  secondsLeft(status) {
    const speed = this.speed();
    if (!speed || !status.total || status.total < status.downloaded) return null;
    return (status.total - status.downloaded) / speed;
  }
}

const number = (value, digits) => value.toLocaleString('ru-RU', {
  minimumFractionDigits: digits, maximumFractionDigits: digits });

export function formatMegabytes(bytes) {
  return `${number(bytes / MB, bytes >= 100 * MB ? 0 : 1)} МБ`;
}

export function formatSpeed(bytesPerSecond) {
  return `${number(bytesPerSecond / MB, 1)} МБ/с`;
}

export function formatDuration(seconds) {
  if (seconds < 60) return 'меньше минуты';
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} мин`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest ? `${hours} ч ${rest} мин` : `${hours} ч`;
}
