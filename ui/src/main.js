// Entry point of the interface: builds the page once the document is parsed.
import { invoke, on } from './channel.js';

const DOCUMENTS = [
  { title: 'Настройки', load: 'load_settings', save: 'save_settings' },
  { title: 'Профиль', load: 'load_profile', save: 'save_profile' },
  { title: 'Беседы', load: 'load_conversations', save: 'save_conversations' },
];

function el(tag, props = {}, ...children) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}

function describeStatus(status) {
  switch (status?.state) {
    case 'ready': return 'Модель готова';
    case 'loading': return 'Модель загружается…';
    case 'downloading': return `Скачивание модели: ${status.percent} %`;
    case 'failed': return `Ошибка модели: ${status.error}`;
    default: return 'Состояние модели неизвестно';
  }
}

function documentEditor({ title, load, save }) {
  const area = el('textarea', { rows: 6, className: 'doc-text' });
  area.setAttribute('aria-label', title);
  const note = el('p', { className: 'doc-note' });
  note.setAttribute('role', 'status');
  const run = async (action) => {
    try {
      await action();
    } catch (error) {
      note.textContent = error.message;
    }
  };
  const loadButton = el('button', { type: 'button', textContent: 'Загрузить' });
  loadButton.addEventListener('click', () => run(async () => {
    area.value = await invoke(load);
    note.textContent = 'Загружено';
  }));
  const saveButton = el('button', { type: 'button', textContent: 'Сохранить' });
  saveButton.addEventListener('click', () => run(async () => {
    await invoke(save, { data: area.value });
    note.textContent = 'Сохранено';
  }));
  return el('section', { className: 'doc' }, el('h2', { textContent: title }), area,
    el('div', { className: 'doc-actions' }, loadButton, saveButton), note);
}

function start() {
  const status = el('p', { className: 'status', textContent: describeStatus(null) });
  status.setAttribute('role', 'status');
  const show = (value) => { status.textContent = describeStatus(value); };
  on('model-status', show);
  invoke('get_model_status').then(show, (error) => { status.textContent = error.message; });
  const app = document.getElementById('app');
  app.replaceChildren(el('h1', { textContent: 'Ардимон' }), status, ...DOCUMENTS.map(documentEditor));
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
