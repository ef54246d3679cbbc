// How the model status reads to the user: a short label for the header and
// a banner with details and actions while the model is not ready.
import { el } from './dom.js';
import { formatDuration, formatMegabytes, formatSpeed } from './download.js';

export function statusLabel(status) {
  switch (status.state) {
    case 'ready': return 'Модель готова';
    case 'downloading':
      if (status.copying) return `Копирование ${status.percent} %`;
      return status.total ? `Скачивание ${status.percent} %` : 'Скачивание…';
    case 'failed': return 'Модель не готова';
    default: return 'Запуск модели…';
  }
}

// What a screen reader hears about the status: the download only in steps
// of ten percent, so it is not read out at every status.
export function statusAnnouncement(status) {
  switch (status.state) {
    case 'ready': return 'Модель готова';
    case 'downloading': {
      const step = `${Math.floor(status.percent / 10) * 10} %`;
      if (status.copying) return `Копирование файла модели: ${step}`;
      return status.total ? `Скачивание модели: ${step}` : 'Скачивание модели';
    }
    case 'failed': return 'Модель не готова';
    default: return 'Запуск модели';
  }
}

const RETRY_HINT = 'нажмите «Повторить»';

// The backend's failure texts as the user reads them, each with what to do
// next; the text itself stays behind "Подробнее" for whoever looks into it.
const FAILURES = [
  [/^загрузка оборвалась: получено (\d+) из (\d+) байт/, (got, total) =>
    `Скачивание оборвалось: получено ${formatMegabytes(Number(got))} из ${formatMegabytes(Number(total))}. ` +
    `Проверьте подключение к интернету (VPN или прокси могут мешать) и ${RETRY_HINT}.`],
  [/^read body: /, () => 'Скачивание оборвалось до конца файла. ' +
    `Проверьте подключение к интернету (VPN или прокси могут мешать) и ${RETRY_HINT}.`],
  [/^контрольная сумма не сошлась/, () => `Скачанный файл модели повреждён. Чтобы скачать его заново, ${RETRY_HINT}.`],
  [/файл не похож на модель GGUF/, () => 'Сервер прислал не файл модели. ' +
    `Попробуйте позже (${RETRY_HINT}) или выберите файл модели, который уже есть на компьютере.`],
  [/^Не хватает места на диске: нужно (.+?), свободно (.+?)\.?$/, (needed, free) =>
    `Не хватает места на диске: модели нужно ${needed}, а свободно ${free}. Освободите место и ${RETRY_HINT}.`],
  [/^GET .*: HTTP status (\d+)/, (code) => `Сервер моделей ответил ошибкой (код ${code}). ` +
    `Обычно это временно: попробуйте позже и ${RETRY_HINT}.`],
  [/^(?:GET |http client: ).*(?:SSL|TLS|certificate)/i, () => 'Не удалось проверить сертификат сервера моделей, ' +
    'поэтому скачивание остановлено ради безопасности. Проверьте дату и время на компьютере и настройки прокси, ' +
    `затем ${RETRY_HINT}.`],
  [/^(?:GET |http client: )/, () => `Не удалось связаться с сервером моделей. Проверьте подключение к интернету и ${RETRY_HINT}.`],
  [/^(?:create|write|sync|rename|create_dir_all)\(.*No space left/, () =>
    `На диске закончилось место. Освободите место и ${RETRY_HINT}.`],
  [/^(?:create|write|sync|rename|create_dir_all)\(/, () => `Не удалось записать файл модели на диск. Проверьте, есть ли свободное место, и ${RETRY_HINT}.`],
  [/^load_from_file\(/, () => `Не удалось запустить модель: файл не читается. Чтобы попробовать снова, ${RETRY_HINT}.`],
];

// { text, detail } for a failure of the model's preparation, or null when
// the text is none of those.
export function explainModelFailure(error) {
  const detail = String(error ?? '');
  for (const [pattern, explain] of FAILURES) {
    const match = pattern.exec(detail);
    if (match) return { text: explain(...match.slice(1)), detail };
  }
  return null;
}

function failureTexts(error) {
  return explainModelFailure(error) ??
    { text: `Модель не удалось скачать или запустить. Чтобы попробовать снова, ${RETRY_HINT}.`, detail: String(error ?? '') };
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

// An import copies a file on this computer: its progress, with no network
// speed and no time left.
function copyingBanner(status) {
  const bar = el('progress', { className: 'progress', max: 100, value: status.percent,
    'aria-label': 'Копирование файла модели' });
  return [
    el('p', { className: 'banner-title', textContent: 'Устанавливаем выбранный файл модели' }),
    bar,
    el('p', { className: 'banner-detail', textContent: `Копирование файла… ${status.percent} %` }),
    el('p', { className: 'banner-hint',
      textContent: 'Затем модель проверяется и запускается. Вопрос можно задать уже сейчас.' }),
  ];
}

// The banner's children for the status; empty when the model is ready.
export function renderStatusBanner(status, meter, retry) {
  switch (status.state) {
    case 'ready':
      return [];
    case 'downloading': {
      if (status.copying) return copyingBanner(status);
      const bar = el('progress', { className: 'progress', max: 100, 'aria-label': 'Скачивание модели' });
      if (status.total) bar.value = status.percent;
      return [
        el('p', { className: 'banner-title', textContent: 'Скачиваем модель для ответов' }),
        bar,
        el('p', { className: 'banner-detail', textContent: downloadDetails(status, meter) }),
        el('p', { className: 'banner-hint',
          textContent: 'Это нужно сделать один раз. Вопрос можно задать уже сейчас — пока ответит справочник.' }),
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
