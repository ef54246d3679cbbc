// How the model status reads to the user: a short label for the header and
// a banner with details and actions while the model is not ready.
import { el } from './dom.js';
import { formatDuration, formatMegabytes, formatSpeed } from './download.js';

export function statusLabel(status) {
  switch (status.state) {
    case 'ready': return 'Модель готова';
    case 'downloading': return status.total ? `Скачивание ${status.percent} %` : 'Скачивание…';
    case 'failed': return 'Модель не готова';
    default: return 'Запуск модели…';
  }
}

// What a screen reader hears about the status: the download only in steps
// of ten percent, so it is not read out at every status.
export function statusAnnouncement(status) {
  switch (status.state) {
    case 'ready': return 'Модель готова';
    case 'downloading':
      return status.total ? `Скачивание модели: ${Math.floor(status.percent / 10) * 10} %` : 'Скачивание модели';
    case 'failed': return 'Модель не готова';
    default: return 'Запуск модели';
  }
}

// A failure text a user can read, and the technical text behind it. The
// download's own texts are Russian and say what happened; the others are
// for someone looking into the fault.
function failureTexts(error) {
  const text = String(error ?? '');
  if (/[а-яё]/i.test(text)) return { text, detail: null };
  return { text: 'Модель не удалось скачать или запустить.', detail: text };
}

export function detailsOf(detail) {
  return el('details', { className: 'details' }, el('summary', { textContent: 'Подробнее' }),
    el('p', { className: 'details-text', textContent: detail }));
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
          textContent: 'Это нужно сделать один раз. Можно уже задать вопрос — ответ начнётся после скачивания и запуска модели.' }),
      ];
    }
    case 'failed': {
      const { text, detail } = failureTexts(status.error);
      return [
        el('p', { className: 'banner-title', textContent: 'Модель не готова' }),
        el('p', { className: 'banner-error', textContent: text }),
        detail ? detailsOf(detail) : null,
        el('button', { type: 'button', className: 'button primary', textContent: 'Повторить',
          onclick: retry }),
      ].filter(Boolean);
    }
    default:
      return [
        el('p', { className: 'banner-title', textContent: 'Запускаем модель' }),
        el('progress', { className: 'progress', 'aria-label': 'Запуск модели' }),
        el('p', { className: 'banner-hint',
          textContent: 'Обычно это занимает до минуты. Вопрос можно задать уже сейчас.' }),
      ];
  }
}
