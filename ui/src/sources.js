// Where an answer came from: the "Источники" line under an answer, and the
// cards of an answer made from the reference alone. Both open the section
// in the Справочник view.
import { el } from './dom.js';
import { renderMarkdown } from './markdown.js';
import { knowledgeDocuments, searchKnowledge, sectionBody, splitAsked } from './knowledge.js';

// A source as stored with an answer: { document, heading, position }.
export function isSource(value) {
  return value !== null && typeof value === 'object' && Number.isInteger(value.document) &&
    value.document >= 0 && Number.isInteger(value.position) && value.position >= 0 &&
    typeof value.heading === 'string';
}

// A card of a reference answer: a source with its title and section text.
export function isCard(value) {
  return isSource(value) && typeof value.text === 'string' && typeof value.title === 'string';
}

export const pickSource = ({ document, heading, position }) => ({ document, heading, position });
export const pickCard = ({ document, heading, position, title, text }) =>
  ({ document, heading, position, title, text });

// "Источники: a · b" under an answer; nothing when it had none.
export function sourcesLine(sources, openSection) {
  if (!Array.isArray(sources) || sources.length === 0) return null;
  const links = sources.map((source) => el('li', {},
    el('button', { type: 'button', className: 'source-link', textContent: source.heading,
      title: 'Открыть раздел в справочнике', onclick: () => openSection(source) })));
  return el('nav', { className: 'sources', 'aria-label': 'Источники' },
    el('span', { className: 'sources-label', textContent: 'Источники:' }),
    el('ul', { className: 'sources-list' }, links));
}

// A section's text, with its line of other phrasings in small type below.
export function sectionContent(text, className = 'markdown') {
  const { body, asked } = splitAsked(sectionBody(text));
  return [el('div', { className }, renderMarkdown(body)),
    asked ? el('p', { className: 'reference-asked', textContent: asked }) : null];
}

// One found section as a card: document title, section heading, the
// section's text and "Открыть документ".
export function referenceCard(card, openSection) {
  return el('section', { className: 'reference-card', 'aria-label': card.heading },
    el('p', { className: 'card-document', textContent: card.title }),
    el('h3', { className: 'card-heading', textContent: card.heading }),
    sectionContent(card.text, 'markdown card-text'),
    el('div', { className: 'message-actions' },
      el('button', { type: 'button', className: 'small-button', textContent: 'Открыть документ',
        'aria-label': `Открыть документ «${card.title}»`, onclick: () => openSection(card) })));
}

// The text kept as an answer's content, so copying and older versions of
// the interface still show the found sections.
export function referenceText(lead, cards) {
  const parts = [lead];
  for (const card of cards) parts.push(`### ${card.title}: ${card.heading}\n\n${sectionBody(card.text)}`);
  return parts.join('\n\n');
}

const LEAD_FOUND = 'Модель ещё не загружена — вот что нашлось в справочнике.';
const LEAD_NOTHING = 'В справочнике нет ответа на этот вопрос.';

// The answer made from the reference alone while the model is not ready:
// the found sections as cards, saved like any answer.
export async function referenceAnswer(question) {
  const [found, documents] = await Promise.all([searchKnowledge(question), knowledgeDocuments()]);
  const cards = found.map((item) => pickCard({ ...item,
    title: documents.find((d) => d.id === item.document)?.title ?? 'Справочник' }));
  const lead = cards.length ? LEAD_FOUND : LEAD_NOTHING;
  return { role: 'assistant', content: referenceText(lead, cards), reference: cards };
}

// The lead sentence of a stored reference answer.
export function referenceLead(message) {
  return message.reference.length ? LEAD_FOUND : LEAD_NOTHING;
}
