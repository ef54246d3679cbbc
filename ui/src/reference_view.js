// The Справочник view: the built-in documents with their sections, each
// readable in full, and search across all of them. It takes the chat pane's
// place while open and needs no model.
import { el } from './dom.js';
import { knowledgeDocuments, readDocument, searchKnowledge, sectionBody } from './knowledge.js';
import { sectionContent } from './sources.js';

const SEARCH_DELAY_MS = 200;
const EXCERPT_LENGTH = 220;

function excerpt(text) {
  const plain = sectionBody(text).replace(/[#*_>`|-]+/g, ' ').replace(/\s+/g, ' ').trim();
  return plain.length <= EXCERPT_LENGTH ? plain : `${plain.slice(0, EXCERPT_LENGTH - 1).trimEnd()}…`;
}

const sectionId = (document, position) => `reference-${document}-${position}`;

// onClose() is called when the user goes back to the chat.
export function createReferenceView({ onClose }) {
  const heading = el('h1', { className: 'chat-title', id: 'reference-title', textContent: 'Справочник' });
  const search = el('input', { type: 'search', className: 'search reference-search', id: 'reference-search',
    placeholder: 'Поиск по справочнику', 'aria-label': 'Поиск по справочнику', autocomplete: 'off' });
  const body = el('div', { className: 'reference-body', tabIndex: -1 });
  const element = el('section', { className: 'reference-view', 'aria-labelledby': 'reference-title', hidden: true },
    el('header', { className: 'chat-head' },
      el('button', { type: 'button', className: 'small-button', textContent: '← К беседе',
        'aria-label': 'Вернуться к беседе', onclick: () => onClose() }),
      heading),
    el('div', { className: 'reference-tools' }, search),
    body);
  let searchTimer = 0;
  let shown = 0;  // a later drawing makes an earlier one's late reply moot

  function showFailure(error) {
    body.replaceChildren(el('p', { className: 'answer-failure', role: 'alert',
      textContent: `Справочник не открылся: ${error.message}` }));
  }

  async function showList() {
    const turn = ++shown;
    let documents;
    try {
      documents = await knowledgeDocuments();
    } catch (error) {
      if (turn === shown) showFailure(error);
      return;
    }
    if (turn !== shown) return;
    body.replaceChildren(el('ul', { className: 'reference-documents', 'aria-label': 'Документы справочника' },
      documents.map((d) => el('li', { className: 'reference-document' },
        el('h2', {}, el('button', { type: 'button', className: 'link-button', textContent: d.title,
          onclick: () => showDocument(d.id) })),
        el('ol', { className: 'reference-sections' }, d.sections.slice(1).map((section, i) => el('li', {},
          el('button', { type: 'button', className: 'link-button', textContent: section,
            onclick: () => showDocument(d.id, i + 1) }))))))));
    body.scrollTop = 0;
  }

  async function showDocument(id, position = 0) {
    const turn = ++shown;
    let document;
    try {
      document = await readDocument(id);
    } catch (error) {
      if (turn === shown) showFailure(error);
      return;
    }
    if (turn !== shown) return;
    const sections = document.sections.map((section, i) => el('section', {
      className: i === position && position > 0 ? 'reference-section current' : 'reference-section',
      id: sectionId(id, i), 'aria-label': section.heading },
    i === 0 ? null : el('h3', { textContent: section.heading }),
    sectionContent(section.text)));
    body.replaceChildren(
      el('button', { type: 'button', className: 'small-button', textContent: '← Все документы',
        onclick: () => { search.value = ''; showList(); } }),
      el('article', { className: 'reference-reading', 'aria-label': document.title },
        el('h2', { className: 'reference-document-title', textContent: document.title }), sections));
    const target = body.querySelector(`#${sectionId(id, position)}`);
    if (position > 0 && target) target.scrollIntoView({ block: 'start' });
    else body.scrollTop = 0;
  }

  async function showResults(query) {
    const turn = ++shown;
    let found;
    let documents;
    try {
      [found, documents] = await Promise.all([searchKnowledge(query), knowledgeDocuments()]);
    } catch (error) {
      if (turn === shown) showFailure(error);
      return;
    }
    if (turn !== shown) return;
    const title = (id) => documents.find((d) => d.id === id)?.title ?? '';
    body.replaceChildren(found.length === 0
      ? el('p', { className: 'list-empty', role: 'status', textContent: 'В справочнике ничего не нашлось. Попробуйте другие слова.' })
      : el('ul', { className: 'reference-results', 'aria-label': 'Найденные разделы' }, found.map((item) => el('li', {},
        el('button', { type: 'button', className: 'reference-result', onclick: () => showDocument(item.document, item.position) },
          el('span', { className: 'card-document', textContent: title(item.document) }),
          el('span', { className: 'card-heading', textContent: item.heading }),
          el('span', { className: 'reference-excerpt', textContent: excerpt(item.text) }))))));
    body.scrollTop = 0;
  }

  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      const query = search.value.trim();
      if (query) showResults(query);
      else showList();
    }, SEARCH_DELAY_MS);
  });

  return {
    element,
    isOpen: () => !element.hidden,
    // Shows the list, or the section { document, position } within its
    // document; 'documents' shows the list whatever was searched before.
    open(target) {
      element.hidden = false;
      if (target === 'documents') search.value = '';
      if (target?.document !== undefined) showDocument(target.document, target.position);
      else if (search.value.trim()) showResults(search.value.trim());
      else showList();
      search.focus();
    },
    close() { element.hidden = true; },
  };
}
