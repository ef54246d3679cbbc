// An answer made from the Справочник alone: its lead sentence, the found
// sections as cards (each with the letters that follow it), «Копировать»
// and, where the model would write a new answer, «Ответить заново».
import { el } from './dom.js';
import { letterOffers } from './letters.js';
import { renderMarkdown } from './markdown.js';
import { itemNumber, referenceCard, referenceLead, referenceText } from './sources.js';

// isLast: the conversation's last message; question: what it answers.
// copy(node) copies a rendered
// answer; regenerate() asks again; canAsk and modelAnswers say whether a
// question can go now and whether the model would answer it: without it
// the same question gives the same cards, so asking again is not offered.
export function referenceBubble(message, { isLast, question, canAsk, modelAnswers, openSection, copy, regenerate }) {
  // Copied from the cards, as shown, whatever text older versions stored.
  const copied = () => copy(el('div', { className: 'markdown' },
    renderMarkdown(referenceText(referenceLead(message), message.reference))));
  return el('article', { className: 'message assistant reference-answer', 'aria-label': 'Ответ из справочника',
    tabIndex: -1 },
  el('p', { className: 'reference-lead', textContent: referenceLead(message) }),
  message.reference.length ? null : el('button', { type: 'button', className: 'link-button',
    textContent: 'Открыть список документов справочника', 'data-focus': `documents-${itemNumber(message)}`,
    onclick: (event) => openSection('documents', event.currentTarget) }),
  message.reference.map((card) => referenceCard(card, openSection, { offers: letterOffers([card]), question })),
  el('div', { className: 'message-actions' },
    message.reference.length ? el('button', { type: 'button', className: 'small-button', textContent: 'Копировать',
      'aria-label': 'Копировать ответ', onclick: copied }) : null,
    isLast && modelAnswers ? el('button', { type: 'button', className: 'small-button', textContent: 'Ответить заново',
      disabled: !canAsk, onclick: regenerate }) : null));
}
