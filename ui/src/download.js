// Turns successive "downloading" statuses into what the user wants to know:
// how much, how fast and how long is left. Speed is measured only between
// statuses this page heard as they were published: a status read on
// opening the window was published at some unknown earlier moment, and
// timing from it overstates the speed many times. The rate of each step is
// smoothed, so a short stall or burst does not swing the estimate.

const SMOOTHING_MS = 10000;
const MB = 1024 * 1024;

export class DownloadMeter {
  constructor(now = () => performance.now()) {
    this.now = now;
    this.reset();
  }

  reset() {
    this.last = null;
    this.rate = null;
  }

  // Feeds one status. heard: it arrived as an event just now (rather than
  // read back). Statuses other than downloading reset the meter.
  update(status, { heard = true } = {}) {
    if (status?.state !== 'downloading') {
      this.reset();
      return;
    }
    if (this.last && status.downloaded < this.last.bytes) this.reset();  // a new download began
    if (!heard) return;
    const sample = { time: this.now(), bytes: status.downloaded };
    const { last } = this;
    this.last = sample;
    if (!last || sample.bytes === last.bytes || sample.time <= last.time) return;
    const elapsed = sample.time - last.time;
    const rate = ((sample.bytes - last.bytes) * 1000) / elapsed;
    const weight = 1 - Math.exp(-elapsed / SMOOTHING_MS);
    this.rate = this.rate === null ? rate : this.rate + weight * (rate - this.rate);
  }

  // Bytes per second, or null until two heard statuses are apart in bytes.
  speed() {
    return this.rate;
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

const GB = 1024 * MB;

// "0,6 из 1,1 ГБ" from a gigabyte on, "120 из 386 МБ" below: one unit for
// both figures, the one of the whole.
export function formatAmountOf(bytes, total) {
  if (total >= 1000 * MB) return `${number(bytes / GB, 1)} из ${number(total / GB, 1)} ГБ`;
  const digits = total >= 100 * MB ? 0 : 1;
  return `${number(bytes / MB, digits)} из ${number(total / MB, digits)} МБ`;
}

// "меньше минуты", "около 3 мин", "около 1 ч 5 мин": an estimate reads as one.
export function aboutDuration(seconds) {
  return seconds < 60 ? 'меньше минуты' : `около ${formatDuration(seconds)}`;
}
