// How the model status reads to the user: a short label for the header and
// a banner with details and actions while the model is not ready.
import { el } from './dom.js';
import { formatDuration, formatMegabytes, formatSpeed } from './download.js';

export function statusLabel(status) {
  switch (status.state) {
    case 'ready': return 'Модель готова';
    case 'downloading': return status.total ? `Скачивание ${status.percent} %` : 'Скачивание…';
    case 'failed': return 'Модель не загружена';
    default: return 'Загрузка модели…';
  }
}

function downloadDetails(status, meter) {
  const parts = [status.total
    ? `${formatMegabytes(status.downloaded)} из ${formatMegabytes(status.total)} (${status.percent} %)`
    : `Получено ${formatMegabytes(status.downloaded)}`];
  const speed = meter.speed();
  if (speed !== null) parts.push(formatSpeed(speed));
  const left = meter.secondsLeft(status);
  if (left !== null) parts.push(`осталось ${formatDuration(left)}`);
  return parts.join(' · ');
}

// The banner's children for the status; empty when the model is ready.
export function renderStatusBanner(status, meter, retry) {
  switch (status.state) {
    case 'ready':
      return [];
    case 'downloading': {
      const bar = el('progress', { className: 'progress', max: 100, 'aria-label': 'Скачивание модели' });
      if (status.total) bar.value = status.percent;
      return [
        el('p', { className: 'banner-title', textContent: 'Скачиваем модель для ответов' }),
        bar,
        el('p', { className: 'banner-detail', textContent: downloadDetails(status, meter) }),
        el('p', { className: 'banner-hint',
          textContent: 'Это нужно сделать один раз. Можно уже задать вопрос — ответ начнётся после загрузки.' }),
      ];
    }
    case 'failed':
      return [
        el('p', { className: 'banner-title', textContent: 'Не удалось подготовить модель' }),
        el('p', { className: 'banner-error', textContent: status.error }),
        el('button', { type: 'button', className: 'button primary', textContent: 'Повторить',
          onclick: retry }),
      ];
    default:
      return [
        el('p', { className: 'banner-title', textContent: 'Загружаем модель…' }),
        el('progress', { className: 'progress', 'aria-label': 'Загрузка модели' }),
        el('p', { className: 'banner-hint',
          textContent: 'Обычно это занимает до минуты. Вопрос можно задать уже сейчас.' }),
      ];
  }
}
