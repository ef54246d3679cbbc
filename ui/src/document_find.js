// Find in the document being read: every match highlighted, one of them
// current, «Предыдущее» and «Следующее» (Enter and Shift+Enter in the
// field) going round them. Letters are compared without case, and «ё» as
// «е», as people type them.
import { el } from './dom.js';
import { announce } from './announcer.js';

const FIND_DELAY_MS = 150;
const MIN_LENGTH = 2;

// One letter folded; the text keeps its length, so positions carry over.
const foldChar = (c) => {
  const lower = c.toLowerCase();
  return (lower.length === 1 ? lower : c).replace('ё', 'е');
};
const fold = (text) => [...text].map(foldChar).join('');

const countText = (current, total) => `${current} из ${total}`;

// Text nodes of root in reading order, outside the parts skipped (skip is
// a selector: the table of contents repeats the headings).
function textNodes(root, skip) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
    acceptNode: (node) => (node.parentElement.closest(skip) || !node.data.trim()
      ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT),
  });
  const nodes = [];
  while (walker.nextNode()) nodes.push(walker.currentNode);
  return nodes;
}

// Wraps each match of the folded query within one text node in <mark>.
function markMatches(root, query, skip) {
  const marks = [];
  for (const node of textNodes(root, skip)) {
    const folded = fold(node.data);
    const starts = [];
    for (let at = folded.indexOf(query); at >= 0; at = folded.indexOf(query, at + query.length)) starts.push(at);
    let rest = node;
    let offset = 0;
    for (const start of starts) {
      const match = rest.splitText(start - offset);
      rest = match.splitText(query.length);
      offset = start + query.length;
      const mark = el('mark', { className: 'find-match' });
      match.replaceWith(mark);
      mark.append(match);
      marks.push(mark);
    }
  }
  return marks;
}

function unmark(marks) {
  const parents = new Set();
  for (const mark of marks) {
    parents.add(mark.parentNode);
    mark.replaceWith(...mark.childNodes);
  }
  for (const parent of parents) parent?.normalize();
}

// root() gives the document's element, scroller the element it scrolls in;
// skip is a selector of parts not searched; onShow(mark) is told of each
// match made current, once scrolled to.
export function createFinder({ root, scroller, skip, onShow = () => {} }) {
  const input = el('input', { type: 'search', className: 'search find-input', id: 'find-in-document',
    placeholder: 'Найти в документе', 'aria-label': 'Найти в документе', autocomplete: 'off',
    'aria-describedby': 'find-count' });
  const count = el('span', { className: 'find-count', id: 'find-count' });
  const previous = el('button', { type: 'button', className: 'small-button', textContent: 'Предыдущее',
    'aria-label': 'Предыдущее совпадение', disabled: true });
  const next = el('button', { type: 'button', className: 'small-button', textContent: 'Следующее',
    'aria-label': 'Следующее совпадение', disabled: true });
  const element = el('div', { className: 'find', role: 'group', 'aria-label': 'Поиск в документе' },
    input, count, previous, next);
  let marks = [];
  let current = -1;
  let timer = 0;
  let pending = false;  // typed, not yet searched

  function show(index, { say = false } = {}) {
    marks[current]?.classList.remove('current');
    current = (index + marks.length) % marks.length;
    const mark = marks[current];
    mark.classList.add('current');
    mark.scrollIntoView({ block: 'center' });
    onShow(mark);
    count.textContent = countText(current + 1, marks.length);
    if (say) announce(`Совпадение ${countText(current + 1, marks.length)}`);
  }

  // The first match from the top of what is on screen now.
  function firstInView() {
    const top = scroller.getBoundingClientRect().top;
    const index = marks.findIndex((mark) => mark.getBoundingClientRect().top >= top);
    return index < 0 ? 0 : index;
  }

  function find() {
    clearTimeout(timer);
    pending = false;
    unmark(marks);
    marks = [];
    current = -1;
    const query = fold(input.value.trim());
    const document = root();
    if (query.length >= MIN_LENGTH && document) marks = markMatches(document, query, skip);
    previous.disabled = next.disabled = marks.length === 0;
    if (query.length < MIN_LENGTH) {
      count.textContent = '';
      return;
    }
    if (marks.length === 0) {
      count.textContent = 'Не найдено';
      announce('В документе не найдено');
      return;
    }
    show(firstInView());
    announce(`Найдено: ${marks.length}`);
  }

  const step = (by) => {
    if (marks.length) show(current + by, { say: true });
  };
  input.addEventListener('input', () => {
    clearTimeout(timer);
    pending = true;
    timer = setTimeout(find, FIND_DELAY_MS);
  });
  input.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    event.preventDefault();
    if (pending) find();
    else step(event.shiftKey ? -1 : 1);
  });
  previous.addEventListener('click', () => step(-1));
  next.addEventListener('click', () => step(1));

  return {
    element,
    input,
    hasQuery: () => input.value !== '',
    // Forgets the query; the document's marks go with it.
    clear() {
      input.value = '';
      find();
    },
    // A new document was drawn: its text has no marks yet.
    reset() {
      marks = [];
      input.value = '';
      find();
    },
  };
}
