// The Справочник view: the built-in documents with their sections, each
// readable in full, and search across all of them. It takes the chat pane's
// place while open and needs no model.
//
// A document is read from its text, which takes the focus: Space, PageDown
// and the arrows scroll it, Tab goes only to what is on screen (so it never
// jumps the reading place), and Esc goes back one level, to the list or
// results, or to the chat it was opened from. Each document opens with its
// table of contents; the «Раздел» list above it follows the reading place,
// and find (Ctrl+F) highlights the matches in it. In the list of
// documents ↑ and ↓ go from one document to the next, past its sections.
import { el } from './dom.js';
import { renderMarkdown } from './markdown.js';
import { focusableIn } from './focus.js';
import { createFinder } from './document_find.js';
import { on } from './channel.js';
import { announce } from './announcer.js';
import { knowledgeDocuments, knowledgeEdition, readDocument, searchKnowledge, sectionBody } from './knowledge.js';
import { findSection } from './source_section.js';
import { editionText, outdatedNotice } from './notices.js';
import { sectionContent } from './sources.js';

const SEARCH_DELAY_MS = 200;
const EXCERPT_LENGTH = 220;
const RESULTS_PAGE = 10;
const TOC = '.reference-toc';

function excerpt(text) {
  const plain = sectionBody(text).replace(/[#*_>`|-]+/g, ' ').replace(/\s+/g, ' ').trim();
  return plain.length <= EXCERPT_LENGTH ? plain : `${plain.slice(0, EXCERPT_LENGTH - 1).trimEnd()}…`;
}

// «1 раздел», «3 раздела», «12 разделов».
function sectionCount(n) {
  const tens = n % 100;
  const ones = n % 10;
  const word = tens >= 11 && tens <= 14 ? 'разделов' : ones === 1 ? 'раздел' : ones >= 2 && ones <= 4 ? 'раздела' : 'разделов';
  return `${n} ${word}`;
}

const sectionId = (document, position) => `reference-${document}-${position}`;

// Whether node lies within what scroller shows now.
function onScreen(node, scroller) {
  const box = scroller.getBoundingClientRect();
  const own = node.getBoundingClientRect();
  return own.bottom > box.top && own.top < box.bottom;
}

// onClose() is called when the user goes back to the chat.
export function createReferenceView({ onClose }) {
  const heading = el('h1', { className: 'chat-title', id: 'reference-title', textContent: 'Справочник' });
  const search = el('input', { type: 'search', className: 'search reference-search', id: 'reference-search',
    placeholder: 'Поиск по справочнику', 'aria-label': 'Поиск по справочнику', autocomplete: 'off' });
  const edition = el('p', { className: 'reference-edition' });
  const body = el('div', { className: 'reference-body', tabIndex: -1 });
  const back = el('button', { type: 'button', className: 'small-button', textContent: '← Все документы',
    onclick: () => showIndex(reading?.cameFrom) });
  const sectionPicker = el('select', { className: 'select section-picker', id: 'section-picker',
    onchange: () => goToSection(Number(sectionPicker.value), { focus: false }) });
  const finder = createFinder({ root: () => body.querySelector('.reference-reading'), scroller: body, skip: TOC,
    onShow: (mark) => showReadingPlace(sections.findIndex((section) => section.contains(mark))) });
  const readingTools = el('div', { className: 'reading-tools', hidden: true }, back,
    el('label', { className: 'section-picker-label', for: 'section-picker' },
      el('span', { textContent: 'Раздел' }), sectionPicker),
    finder.element);
  // The page's main part while open (the chat's is hidden meanwhile).
  const element = el('main', { className: 'reference-view', 'aria-labelledby': 'reference-title', hidden: true },
    el('header', { className: 'chat-head' },
      el('button', { type: 'button', className: 'small-button', textContent: '← К беседе',
        'aria-label': 'Вернуться к беседе', onclick: () => onClose() }),
      heading),
    el('div', { className: 'reference-tools' }, search, edition, readingTools),
    body);
  let searchTimer = 0;

  // The day stays unshown when it cannot be read; the view works without it.
  function showEdition() {
    knowledgeEdition().then((reply) => { edition.textContent = editionText(reply); }, () => {});
  }
  on('knowledge-updated', showEdition);
  let shown = 0;  // a later drawing makes an earlier one's late reply moot
  // What the user was on before the document: 'chat', or the list or
  // results with their scroll place and the button that opened it.
  let reading = null;  // { id, cameFrom, indexScroll, opener }
  let sections = [];  // the section elements of the document read
  let shownResults = { query: '', count: RESULTS_PAGE };  // how many results the last search shows

  function setReading(document) {
    readingTools.hidden = !document;
    search.hidden = Boolean(document);
    heading.replaceChildren(...(document
      ? [el('span', { className: 'reference-crumb', textContent: 'Справочник · ' }), document.title]
      : ['Справочник']));
    // A narrow window cuts a long title short: hovering shows it whole.
    heading.title = heading.textContent;
  }

  function showFailure(error) {
    body.replaceChildren(el('p', { className: 'answer-failure', role: 'alert',
      textContent: `Справочник не открылся: ${error.message}` }));
  }

  async function showList(restore = null) {
    const turn = ++shown;
    let documents;
    try {
      documents = await knowledgeDocuments();
    } catch (error) {
      if (turn === shown) showFailure(error);
      return;
    }
    if (turn !== shown) return;
    reading = null;
    setReading(null);
    body.replaceChildren(
      el('p', { className: 'reference-hint', id: 'reference-hint',
        textContent: '↑ и ↓ — к предыдущему и следующему документу, Tab — по его разделам.' }),
      el('ul', { className: 'reference-documents', 'aria-label': 'Документы справочника',
        'aria-describedby': 'reference-hint', onkeydown: jumpByDocument },
      documents.map((d) => el('li', { className: 'reference-document' },
        el('h2', {}, el('button', { type: 'button', className: 'link-button', textContent: d.title,
          'data-opens': `${d.id}-0`, onclick: (event) => showDocument(d.id, 0, event.currentTarget) })),
        el('ol', { className: 'reference-sections' }, d.sections.slice(1).map((section, i) => el('li', {},
          // The number is drawn apart so that a long title wraps beside it.
          el('span', { className: 'section-number', 'aria-hidden': 'true', textContent: `${i + 1}.` }),
          el('button', { type: 'button', className: 'link-button', textContent: section, 'data-opens': `${d.id}-${i + 1}`,
            onclick: (event) => showDocument(d.id, i + 1, event.currentTarget) }))))))));
    restoreIndex(restore);
  }

  // ↑ and ↓ (Home and End) in the list of documents: to the title of the
  // document before or after the one the focus is in (the first or the
  // last), so that its sections need not be gone through one by one.
  function jumpByDocument(event) {
    const by = { ArrowDown: 1, ArrowUp: -1, Home: -Infinity, End: Infinity }[event.key];
    if (by === undefined || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const documents = [...body.querySelectorAll('.reference-document')];
    const from = documents.findIndex((d) => d.contains(window.document.activeElement));
    if (from < 0) return;
    const to = Math.min(Math.max(from + by, 0), documents.length - 1);
    event.preventDefault();
    documents[to].querySelector('h2 button').focus({ preventScroll: true });
    documents[to].scrollIntoView({ block: 'start' });
  }

  function resultItem(item, title) {
    return el('li', {},
      el('button', { type: 'button', className: 'reference-result', 'data-opens': `${item.document}-${item.position}`,
        onclick: (event) => showDocument(item.document, item.position, event.currentTarget) },
      el('span', { className: 'card-document', textContent: title(item.document) }),
      el('span', { className: 'card-heading', textContent: item.heading }),
      item.notice ? el('span', { className: 'section-notice', textContent: item.notice }) : null,
      el('span', { className: 'reference-excerpt', textContent: excerpt(item.text) })));
  }

  // The first `count` of the sections found, and «Показать ещё» while
  // more remain: it shows the next ones and moves the focus to the first
  // of them.
  function resultsList(found, title, count) {
    const list = el('ul', { className: 'reference-results', 'aria-label': 'Найденные разделы' });
    const left = el('span', { className: 'reference-more-left', id: 'reference-more-left' });
    const more = el('button', { type: 'button', className: 'small-button reference-more', textContent: 'Показать ещё',
      'aria-describedby': 'reference-more-left' });
    const tail = el('p', { className: 'reference-more-line' }, more, left);
    let drawn = 0;
    const drawUpTo = (end) => {
      const first = drawn;
      list.append(...found.slice(drawn, end).map((item) => resultItem(item, title)));
      drawn = Math.min(end, found.length);
      shownResults.count = drawn;
      tail.hidden = drawn >= found.length;
      left.textContent = `Ещё ${sectionCount(found.length - drawn)}`;
      return first;
    };
    more.addEventListener('click', () => {
      const first = drawUpTo(drawn + RESULTS_PAGE);
      list.children[first]?.querySelector('button')?.focus();
      announce(`Показаны разделы с ${first + 1} по ${drawn} из ${found.length}.`);
    });
    drawUpTo(count);
    return [list, tail];
  }

  async function showResults(query, restore = null) {
    const turn = ++shown;
    let found;
    let documents;
    try {
      [{ sections: found }, documents] = await Promise.all([searchKnowledge(query), knowledgeDocuments()]);
    } catch (error) {
      if (turn === shown) showFailure(error);
      return;
    }
    if (turn !== shown) return;
    reading = null;
    setReading(null);
    const title = (id) => documents.find((d) => d.id === id)?.title ?? '';
    // Back from a document, the results are as far open as they were left.
    const count = restore && shownResults.query === query ? shownResults.count : RESULTS_PAGE;
    shownResults = { query, count };
    body.replaceChildren(...(found.length === 0
      ? [el('p', { className: 'list-empty', role: 'status', textContent: 'В справочнике ничего не нашлось. Попробуйте другие слова.' })]
      : [el('p', { className: 'reference-found', textContent: `Нашлось: ${sectionCount(found.length)}` }),
        ...resultsList(found, title, count)]));
    restoreIndex(restore);
  }

  // Back on the list or the results: the same scroll place, and focus on
  // the button that opened the document, else on the search.
  function restoreIndex(restore) {
    body.scrollTop = restore?.scroll ?? 0;
    const opener = restore?.opener && body.querySelector(`[data-opens="${CSS.escape(restore.opener)}"]`);
    (opener ?? search).focus({ preventScroll: true });
  }

  // The list, or the results of the search as it was left.
  function showIndex(restore = null) {
    const query = search.value.trim();
    return query ? showResults(query, restore) : showList(restore);
  }

  // focus: move the focus to the section's heading (from the table of
  // contents; the «Раздел» list keeps it, so its arrows go on choosing).
  function goToSection(position, { focus = true } = {}) {
    const target = sections[position];
    if (!target) return;
    scrollToSection(position);
    const title = position === 0 ? body.querySelector('.reference-document-title') : target.querySelector('h3');
    if (focus) title?.focus({ preventScroll: true });
  }

  function tableOfContents(document) {
    return el('nav', { className: 'reference-toc', 'aria-label': 'Содержание' },
      el('h3', { className: 'toc-title', textContent: 'Содержание' }),
      el('ol', {}, document.sections.slice(1).map((section, i) => el('li', {},
        el('span', { className: 'section-number', 'aria-hidden': 'true', textContent: `${i + 1}.` }),
        el('button', { type: 'button', className: 'link-button', textContent: section.heading,
          onclick: () => goToSection(i + 1) })))));
  }

  // An answer's source: its section where the reference in use has it,
  // else what became of it and a search for its heading.
  async function showSource(source) {
    const turn = ++shown;
    let documents;
    try {
      documents = await knowledgeDocuments();
    } catch (error) {
      if (turn === shown) showFailure(error);
      return;
    }
    if (turn !== shown) return;
    const found = findSection(documents, source);
    if (found) {
      showDocument(found.document, found.position);
      return;
    }
    reading = null;
    setReading(null);
    const searchHeading = () => {
      search.value = source.heading;
      showResults(source.heading);
      search.focus({ preventScroll: true });
    };
    const offer = el('button', { type: 'button', className: 'small-button', textContent: 'Искать в справочнике',
      'aria-label': `Искать «${source.heading}» в справочнике`, onclick: searchHeading });
    body.replaceChildren(el('div', { className: 'reference-gone', role: 'status' },
      el('p', { className: 'reference-gone-title', textContent: 'Раздел больше не входит в справочник' }),
      el('p', { textContent: `Справочник обновился, и раздела «${source.heading}» в нём нет. ` +
        'Похожие сведения можно найти поиском.' }),
      offer));
    offer.focus({ preventScroll: true });
  }

  // cameFrom: the button of the list or results that opened the document,
  // or nothing when it was opened from the chat.
  async function showDocument(id, position = 0, opener = null) {
    const turn = ++shown;
    const cameFrom = opener ? { scroll: body.scrollTop, opener: opener.getAttribute('data-opens') } : null;
    let document;
    try {
      document = await readDocument(id);
    } catch (error) {
      if (turn === shown) showFailure(error);
      return;
    }
    if (turn !== shown) return;
    reading = { id, cameFrom };
    setReading(document);
    sections = document.sections.map((section, i) => el('section', {
      className: 'reference-section',
      id: sectionId(id, i), 'aria-label': section.heading },
    i === 0 ? null : el('h3', { textContent: section.heading, tabIndex: -1 }),
    outdatedNotice(section.notice),
    sectionContent(section.text)));
    sectionPicker.replaceChildren(...document.sections.map((section, i) =>
      el('option', { value: String(i), textContent: i === 0 ? 'В начало документа' : `${i}. ${section.heading}` })));
    body.replaceChildren(
      el('article', { className: 'reference-reading', 'aria-label': document.title },
        el('h2', { className: 'reference-document-title', textContent: document.title, tabIndex: -1 }),
        tableOfContents(document), sections));
    finder.reset();
    scrollToSection(sections[position] ? position : 0);
    body.focus({ preventScroll: true });
  }

  // Where the reader went to (a section chosen, a match found) and the
  // scroll place that took them there: while the text stays there that
  // section is the one read, though the end of the document keeps it from
  // reaching the top of the screen.
  let landed = null;  // { position, scrollTop }

  function scrollToSection(position) {
    if (position === 0) body.scrollTop = 0;
    else sections[position].scrollIntoView({ block: 'start' });
    showReadingPlace(position);
  }

  // The «Раздел» list and the marked section show the section read.
  function showReadingPlace(position) {
    if (position < 0) return;
    landed = { position, scrollTop: body.scrollTop };
    markCurrent(position);
  }

  function markCurrent(position) {
    sections.forEach((section, i) => section.classList.toggle('current', i === position && i > 0));
    sectionPicker.value = String(position);
    // The list is narrower than a long heading: hovering shows it whole.
    sectionPicker.title = sectionPicker.selectedOptions[0]?.textContent ?? '';
  }

  // Scrolled by the reader: the section whose text is at the top of the
  // screen.
  function followReadingPlace() {
    if (!reading) return;
    if (landed && Math.abs(body.scrollTop - landed.scrollTop) < 2) return;
    landed = null;
    const top = body.getBoundingClientRect().top + 8;
    let current = 0;
    sections.forEach((section, i) => { if (section.getBoundingClientRect().top <= top) current = i; });
    markCurrent(current);
  }

  // Back one level: from find to the document, from a document to where it
  // was opened from, from the list to the chat.
  function goBack() {
    if (reading && finder.hasQuery()) {
      finder.clear();
      finder.input.focus();
    } else if (reading?.cameFrom) {
      showIndex(reading.cameFrom);
    } else {
      onClose();
    }
  }

  // Tab and Shift+Tab through the page as usual, but within the document
  // only through its text and what is on screen: the browser would scroll
  // to the next link however far down or up it is.
  function tabWithinScreen(event) {
    const order = focusableIn(window.document.body).filter((node) => !body.contains(node) || onScreen(node, body));
    const inside = order.findIndex((node) => body.compareDocumentPosition(node) & Node.DOCUMENT_POSITION_FOLLOWING);
    order.splice(inside < 0 ? order.length : inside, 0, body);
    const from = window.document.activeElement;
    let index = order.indexOf(from);
    if (index < 0) {
      // From the text itself or a heading: the next one after it.
      const after = order.findIndex((node) => from.compareDocumentPosition(node) & Node.DOCUMENT_POSITION_FOLLOWING);
      index = (after < 0 ? order.length : after) - (event.shiftKey ? 0 : 1);
    }
    const next = order[(index + (event.shiftKey ? -1 : 1) + order.length) % order.length];
    if (!next) return;
    event.preventDefault();
    next.focus({ preventScroll: body.contains(next) });
  }

  let followFrame = 0;
  body.addEventListener('scroll', () => {
    if (!followFrame) followFrame = requestAnimationFrame(() => { followFrame = 0; followReadingPlace(); });
  });
  element.addEventListener('keydown', (event) => {
    if (window.document.querySelector('dialog[open]')) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      // The search with text is emptied first, as search fields are.
      if (event.target === search && search.value) {
        search.value = '';
        search.dispatchEvent(new Event('input'));
      } else {
        goBack();
      }
    } else if (event.key === 'Tab' && reading) {
      tabWithinScreen(event);
    }
  });
  // Ctrl+F, wherever the focus is while the view is open, finds in the
  // document read, else searches the reference: the window has no find of
  // its own. The key's place counts, so that the Russian layout («А») works.
  window.document.addEventListener('keydown', (event) => {
    if (element.hidden || window.document.querySelector('dialog[open]')) return;
    if (!(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey || event.code !== 'KeyF') return;
    event.preventDefault();
    const field = reading ? finder.input : search;
    field.focus();
    field.select();
  });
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
    // Shows the list, or an answer's source { document, heading, position,
    // section? } within its document; 'documents' shows the list whatever
    // was searched before.
    open(target) {
      element.hidden = false;
      showEdition();
      if (target === 'documents') search.value = '';
      if (target?.document !== undefined) {
        showSource(target);
        return;
      }
      showIndex();
    },
    close() { element.hidden = true; },
  };
}
