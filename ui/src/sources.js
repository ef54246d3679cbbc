// Where an answer came from: the "Источники" line under an answer, and the
// cards of an answer made from the reference alone. Both open the section
// in the Справочник view.
import { el } from './dom.js';
import { renderMarkdown } from './markdown.js';
import { knowledgeDocuments, searchKnowledge, sectionBody, sourceWarnings, splitAsked } from './knowledge.js';
import { outdatedNotice } from './notices.js';
import { passageBlocks, passageGist } from './passage_gist.js';

// A source as stored with an answer: { document, heading, position,
// section? }; section is the section's key (answers saved before keys were
// kept have none).
export function isSource(value) {
  return value !== null && typeof value === 'object' && Number.isInteger(value.document) &&
    value.document >= 0 && Number.isInteger(value.position) && value.position >= 0 &&
    typeof value.heading === 'string' && (value.section === undefined || typeof value.section === 'string');
}

const withSection = (section) => (typeof section === 'string' ? { section } : {});

// A card of a reference answer: a source with its title and section text.
export function isCard(value) {
  return isSource(value) && typeof value.text === 'string' && typeof value.title === 'string';
}

export const pickSource = ({ document, heading, position, section }) =>
  ({ document, heading, position, ...withSection(section) });
export const pickCard = ({ document, heading, position, section, title, text, notice }) =>
  ({ document, heading, position, ...withSection(section), title, text,
    ...(typeof notice === 'string' ? { notice } : {}) });

// "Источники: a · b" under an answer; nothing when it had none.
export function sourcesLine(sources, openSection) {
  if (!Array.isArray(sources) || sources.length === 0) return null;
  const links = sources.map((source) => el('li', {},
    el('button', { type: 'button', className: 'source-link', textContent: source.heading,
      title: 'Открыть раздел в справочнике', 'data-focus': `source-${itemNumber(source)}`,
      onclick: (event) => openSection(source, event.currentTarget) })));
  return el('nav', { className: 'sources', 'aria-label': 'Источники' },
    el('span', { className: 'sources-label', textContent: 'Источники:' }),
    el('ul', { className: 'sources-list' }, links));
}

// Above "Источники" of a model's answer, the same «могли устареть» lines
// that its sections show as cards and in the Справочник, each once;
// nothing when none of them has one.
export function sourceNotices(sources) {
  if (!Array.isArray(sources) || sources.length === 0) return null;
  const holder = el('div', { className: 'source-notices', 'aria-busy': 'true' });
  const fill = (warnings) => {
    holder.replaceChildren(...warnings.map(outdatedNotice));
    holder.setAttribute('aria-busy', 'false');
  };
  const { known, warnings } = sourceWarnings(sources);
  if (known) fill(warnings);
  else warnings.then(fill);
  return holder;
}

// Cards the user unfolded stay open when the page is redrawn; each card
// and source has a number of its own, which names its controls across
// redraws (so the focus finds them again).
const unfolded = new WeakSet();
// Cards last seen cut, drawn so at once when redrawn (not first in order
// and a frame later cut).
const seenCut = new WeakSet();
const itemNumbers = new WeakMap();
let lastItemNumber = 0;

export function itemNumber(item) {
  if (!itemNumbers.has(item)) itemNumbers.set(item, ++lastItemNumber);
  return itemNumbers.get(item);
}

// What a card's button opens, said in full for a screen reader: the
// section and its document (the opening part is headed by the title).
export function openCardLabel(card) {
  return card.heading === card.title ? `Открыть раздел «${card.title}»`
    : `Открыть раздел «${card.heading}» документа «${card.title}»`;
}

// The text is cut at a fixed height; «Показать полностью» unfolds it in
// place, and appears only when something is cut. A cut text whose later
// lines hold the question's words shows those lines first (gist), then
// the rest in order; unfolded, it is the whole text in order.
function foldable(card, text, id, body, gist) {
  const toggle = el('button', { type: 'button', className: 'small-button card-unfold', 'aria-controls': id,
    'data-focus': `${id}-unfold` });
  const block = (markdown) => el('div', { className: 'card-block' }, renderMarkdown(markdown));
  // Each block apart, so that the order changes and the height does not:
  // the blocks do not share margins (the gap between them is fixed).
  let drawn = null;  // what text holds: 'whole' (in order), 'gist' or 'open'
  const draw = (shape) => {
    if (shape === drawn) return;
    drawn = shape;
    text.classList.toggle('blocks', Boolean(gist) && shape !== 'open');
    if (!gist || shape === 'open') text.replaceChildren(renderMarkdown(body));
    else if (shape === 'gist') {
      text.replaceChildren(...gist.first.map(block), el('hr', { className: 'card-gap' }), ...gist.rest.map(block));
    } else text.replaceChildren(...passageBlocks(body).map((b) => block(b.text)));
  };
  const show = (open) => {
    text.classList.toggle('open', open);
    toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
    toggle.textContent = open ? 'Свернуть' : 'Показать полностью';
    toggle.setAttribute('aria-label', open ? `Свернуть раздел «${card.heading}»`
      : `Показать полностью раздел «${card.heading}»`);
  };
  show(unfolded.has(card));
  draw(unfolded.has(card) ? 'open' : seenCut.has(card) ? 'gist' : 'whole');
  // Whether the click comes from a pointer (not Enter or Space).
  let pointed = false;
  toggle.addEventListener('pointerdown', () => { pointed = true; });
  toggle.addEventListener('click', () => {
    const byKeyboard = !pointed;
    pointed = false;
    const open = !unfolded.has(card);
    if (open) unfolded.add(card);
    else unfolded.delete(card);
    show(open);
    draw(open ? 'open' : 'gist');
    // From the keyboard the button, now below the unfolded text, stays
    // in view with the focus on it; a click leaves the text where it was.
    if (open && byKeyboard) toggle.scrollIntoView({ block: 'nearest' });
    if (!open) toggle.closest('.reference-card')?.scrollIntoView({ block: 'nearest' });
  });
  // Laid out only once placed: until then nothing is known to be cut.
  toggle.hidden = !unfolded.has(card) && !seenCut.has(card);
  let frame = 0;
  new ResizeObserver(() => {
    if (unfolded.has(card)) return;
    const cut = text.scrollHeight > text.clientHeight + 1;
    toggle.hidden = !cut;
    text.classList.toggle('whole', !cut);
    if (cut) seenCut.add(card);
    else seenCut.delete(card);
    // Drawn in the next frame: a change of size within the observer's
    // own call would be reported as a loop.
    cancelAnimationFrame(frame);
    frame = requestAnimationFrame(() => { if (!unfolded.has(card)) draw(cut ? 'gist' : 'whole'); });
  }).observe(text);
  return toggle;
}

// The line of other ways people ask for a section, in small type.
function askedLine(asked) {
  return asked ? el('p', { className: 'reference-asked', textContent: asked }) : null;
}

// A section's text, with its line of other phrasings in small type below.
export function sectionContent(text, className = 'markdown') {
  const { body, asked } = splitAsked(sectionBody(text));
  return [el('div', { className }, renderMarkdown(body)), askedLine(asked)];
}

// One found section as a card: document title, section heading, the
// section's text, «Показать полностью» and «Открыть раздел».
// offers: further buttons of the card (the letters that follow its
// section); question: what was asked, whose words the cut text shows first.
export function referenceCard(card, openSection, { offers = null, question = '' } = {}) {
  const id = `card-${itemNumber(card)}`;
  const { body, asked } = splitAsked(sectionBody(card.text));
  const text = el('div', { className: 'markdown card-text', id });
  return el('section', { className: 'reference-card', 'aria-label': card.heading },
    el('p', { className: 'card-document', textContent: card.title }),
    el('h2', { className: 'card-heading', textContent: card.heading }),
    outdatedNotice(card.notice),
    text,
    askedLine(asked),
    el('div', { className: 'message-actions' },
      foldable(card, text, id, body, passageGist(body, question, card.heading)),
      el('button', { type: 'button', className: 'small-button', textContent: 'Открыть раздел',
        'aria-label': openCardLabel(card), 'data-focus': `${id}-open`,
        onclick: (event) => openSection(card, event.currentTarget) }),
      offers));
}

// The text kept as an answer's content, so copying and older versions of
// the interface still show the found sections.
export function referenceText(lead, cards) {
  const parts = [lead];
  for (const card of cards) {
    const notice = card.notice ? `${card.notice}\n\n` : '';
    parts.push(`### ${card.title}: ${card.heading}\n\n${notice}${sectionBody(card.text)}`);
  }
  return parts.join('\n\n');
}

// As many sections as an answer's prompt would read.
const REFERENCE_CARDS = 3;
const LEAD_FOUND = 'Модель ещё не загружена — вот что нашлось в справочнике.';
const LEAD_NOTHING = 'В справочнике нет ответа на этот вопрос.';

// The answer made from the reference alone while the model is not ready:
// the found sections as cards, saved like any answer.
export async function referenceAnswer(question) {
  const [{ sections: found }, documents] = await Promise.all([searchKnowledge(question), knowledgeDocuments()]);
  const cards = found.slice(0, REFERENCE_CARDS).map((item) => pickCard({ ...item,
    title: documents.find((d) => d.id === item.document)?.title ?? 'Справочник' }));
  const lead = cards.length ? LEAD_FOUND : LEAD_NOTHING;
  return { role: 'assistant', content: referenceText(lead, cards), reference: cards };
}

// The lead sentence of a stored reference answer.
export function referenceLead(message) {
  return message.reference.length ? LEAD_FOUND : LEAD_NOTHING;
}
