// Letters a person sends after an answer (claims, complaints, applications):
// the templates that follow a Справочник section are offered on its card
// and under an answer that names it among its sources;
// the form is prefilled from the profile, keeps what was typed for the
// session and saves the letter as DOCX or PDF under documents/. With the
// chat model ready, «Предложить из разговора» asks it for the fields'
// values in what the person wrote; each comes as a proposal beside its
// field, and nothing goes into a field until the person accepts it. It is
// a button rather than a request on every opening: reading the conversation
// takes the model seconds, and an answer being written waits for it.
import { invoke } from './channel.js';
import { el } from './dom.js';
import { openDialog } from './dialogs.js';
import { announce } from './announcer.js';
import { parseObject, readProfile } from './documents.js';

const DRAFT_PREFIX = 'ardimon.letter.';
const PLACEHOLDERS = { date: '21.12.2026', money: '12 500' };

let listing = null;
// What the form reads from the chat: the open conversation's messages and
// whether the chat model is ready; set once by the app.
let chat = { messages: () => [], modelReady: () => false };

export function connectLettersToChat({ messages, modelReady }) {
  chat = { messages, modelReady };
}

// The templates, asked for once; a failed request is asked again next time.
function letterTemplates() {
  listing ??= invoke('list_document_templates').catch(() => {
    listing = null;
    return [];
  });
  return listing;
}

function readDraft(id) {
  try {
    const draft = JSON.parse(sessionStorage.getItem(DRAFT_PREFIX + id) ?? '{}');
    return draft && typeof draft === 'object' ? draft : {};
  } catch {
    return {};
  }
}

function keepDraft(id, values) {
  try {
    sessionStorage.setItem(DRAFT_PREFIX + id, JSON.stringify(values));
  } catch {
    // A full or disabled storage only loses the draft, not the letter.
  }
}

async function profileValues() {
  try {
    return readProfile(parseObject(await invoke('load_profile')));
  } catch {
    return {};
  }
}

function fieldInput(letter, field, value, onInput) {
  const id = `letter-${letter.id}-${field.name}`;
  const props = { id, className: 'text-input', value, oninput: onInput,
    'aria-describedby': `${id}-hint`, 'aria-required': field.required ? 'true' : null,
    placeholder: PLACEHOLDERS[field.kind] ?? null, inputMode: field.kind === 'money' ? 'decimal' : null };
  const input = field.kind === 'multiline' ? el('textarea', { ...props, rows: 4 }) : el('input', { ...props, type: 'text' });
  const proposal = el('div', { className: 'field-proposal-slot' });
  const node = el('div', { className: 'field' },
    el('label', { className: 'field-label', for: id,
      textContent: field.required ? `${field.label} (обязательно)` : field.label }),
    input,
    el('p', { className: 'field-hint', id: `${id}-hint`, textContent: field.hint }),
    proposal);
  return { node, input, proposal, hintId: `${id}-hint` };
}

// The person's messages of the open conversation, as the command takes them.
function conversationTurns() {
  return (chat.messages() ?? [])
    .filter((message) => message?.role === 'user' && typeof message.content === 'string' && message.content.trim())
    .map(({ role, content }) => ({ role, content }));
}

// One proposed value under its field: the value, «Принять» and «Отклонить».
// The field's description names it, so a screen reader hears it there too.
function showProposal(field, control, value, { accept, dismiss }) {
  const textId = `${control.input.id}-proposal`;
  const done = (focusField) => {
    control.proposal.replaceChildren();
    control.input.setAttribute('aria-describedby', control.hintId);
    if (focusField) control.input.focus();
  };
  control.proposal.replaceChildren(el('div', { className: 'field-proposal', role: 'group',
    'aria-label': `Предложение для поля «${field.label}»` },
  el('p', { className: 'field-proposal-text', id: textId },
    el('span', { className: 'field-proposal-mark', textContent: 'Предложено из разговора: ' }),
    el('span', { className: 'field-proposal-value', textContent: value })),
  el('div', { className: 'field-proposal-actions' },
    el('button', { type: 'button', className: 'small-button primary', textContent: 'Принять',
      'aria-label': `Принять для поля «${field.label}»: ${value}`,
      onclick: () => { accept(); done(true); } }),
    el('button', { type: 'button', className: 'small-button', textContent: 'Отклонить',
      'aria-label': `Отклонить предложение для поля «${field.label}»`,
      onclick: () => { dismiss(); done(true); } }))));
  control.input.setAttribute('aria-describedby', `${control.hintId} ${textId}`);
}

function proposalCountText(count) {
  const last = count % 10;
  const word = count % 100 >= 11 && count % 100 <= 14 ? 'значений'
    : last === 1 ? 'значение' : last >= 2 && last <= 4 ? 'значения' : 'значений';
  return `Из разговора предложено ${count} ${word}. Проверьте каждое и нажмите «Принять» или «Отклонить».`;
}

// «Предложить из разговора» and its line; nothing when the model is not
// ready or the person has written nothing yet. `offer(name, value)` shows
// one proposal and says whether it was shown.
function proposalsOffer(letter, offer) {
  if (!chat.modelReady() || conversationTurns().length === 0) return { node: null, cancel: () => {} };
  const line = el('p', { className: 'field-hint letter-proposals-note' });
  let running = false;
  const button = el('button', { type: 'button', className: 'button', textContent: 'Предложить из разговора',
    'aria-describedby': 'letter-proposals-hint' });
  const idle = () => {
    running = false;
    button.textContent = 'Предложить из разговора';
  };
  const cancel = () => {
    if (running) invoke('cancel_document_proposals').catch(() => {});
  };
  button.addEventListener('click', async () => {
    if (running) {
      cancel();
      return;
    }
    running = true;
    button.textContent = 'Остановить';
    line.textContent = 'Модель читает разговор…';
    announce('Модель читает разговор');
    let text;
    try {
      const reply = await invoke('propose_document_fields', { template: letter.id, conversation: conversationTurns() });
      const shown = (reply?.proposals ?? []).filter(({ name, value }) => offer(name, value)).length;
      text = reply?.stopped ? 'Предложения остановлены. Заполните поля сами или попробуйте ещё раз.'
        : shown ? proposalCountText(shown)
          : 'В разговоре не нашлось новых значений для этого письма. Заполните поля сами.';
    } catch (error) {
      // Without proposals the form works as before: said, not raised as an error.
      text = `Предложений нет: ${error.message}`;
    }
    if (!button.isConnected) return;
    idle();
    line.textContent = text;
    announce(text);
  });
  const node = el('div', { className: 'letter-proposals' },
    el('p', { className: 'field-hint', id: 'letter-proposals-hint',
      textContent: 'Модель найдёт значения в ваших сообщениях; каждое нужно принять, прежде чем оно попадёт в поле.' }),
    button, line);
  return { node, cancel };
}

// The form of one letter; resolves when it is closed.
export async function openLetter(letter) {
  const profile = await profileValues();
  const values = { ...readDraft(letter.id) };
  for (const key of ['fullName', 'address']) {
    if (!values[key] && profile[key]) values[key] = profile[key];
  }
  const note = el('p', { className: 'field-hint letter-result', role: 'status' });
  const openFolder = async () => {
    try {
      await invoke('open_documents_folder');
    } catch (error) {
      note.textContent = `Не удалось открыть папку с письмами. Подробнее: ${error.message}`;
      note.classList.add('field-error');
    }
  };
  const save = async (format, buttons) => {
    for (const button of buttons) button.disabled = true;
    try {
      const reply = await invoke('make_document', { template: letter.id, fields: values, format });
      note.textContent = `Письмо сохранено: ${reply.file}`;
      note.classList.remove('field-error');
      announce(`Письмо сохранено в ${format.toUpperCase()}`);
    } catch (error) {
      note.textContent = error.message;
      note.classList.add('field-error');
    } finally {
      for (const button of buttons) button.disabled = false;
    }
  };
  const controls = new Map();
  const setValue = (name, value) => {
    values[name] = value;
    keepDraft(letter.id, values);
  };
  // A proposal equal to what the field holds is not shown.
  const offer = (name, value) => {
    const field = letter.fields.find((f) => f.name === name);
    const control = controls.get(name);
    if (!field || !control || typeof value !== 'string' || control.input.value === value) return false;
    showProposal(field, control, value, {
      accept: () => {
        control.input.value = value;
        setValue(name, value);
        announce(`Поле «${field.label}» заполнено`);
      },
      dismiss: () => announce(`Предложение для поля «${field.label}» отклонено`),
    });
    return true;
  };
  const proposals = proposalsOffer(letter, offer);
  await openDialog({
    title: letter.title,
    className: 'letter-dialog',
    body: (finish) => {
      const docx = el('button', { type: 'button', className: 'button primary', textContent: 'Сохранить DOCX' });
      const pdf = el('button', { type: 'button', className: 'button primary', textContent: 'Сохранить PDF' });
      docx.addEventListener('click', () => save('docx', [docx, pdf]));
      pdf.addEventListener('click', () => save('pdf', [docx, pdf]));
      return el('form', { className: 'dialog-body', onsubmit: (event) => event.preventDefault() },
        el('p', { className: 'field-hint', textContent: `${letter.description} Основание: ${letter.law.join('; ')}.` }),
        proposals.node,
        letter.fields.map((field) => {
          const control = fieldInput(letter, field, values[field.name] ?? '', (event) => setValue(field.name, event.target.value));
          controls.set(field.name, control);
          return control.node;
        }),
        note,
        el('div', { className: 'dialog-actions' },
          el('button', { type: 'button', className: 'button', textContent: 'Закрыть', onclick: () => finish(null) }),
          el('button', { type: 'button', className: 'button', textContent: 'Открыть папку',
            'aria-label': 'Открыть папку с письмами', onclick: openFolder }),
          docx, pdf));
    },
  });
  // A form closed while the model reads needs its answer no more.
  proposals.cancel();
}

// The buttons that offer the letters following any of the given sections
// (a card, or the sources of an answer), each letter once; they appear once
// the templates are known.
export function letterOffers(sections) {
  const headings = new Set((sections ?? []).map((section) => section.heading));
  const holder = el('span', { className: 'letter-offers' });
  letterTemplates().then((letters) => {
    for (const letter of letters) {
      if (!letter.sections?.some((heading) => headings.has(heading))) continue;
      holder.append(el('button', { type: 'button', className: 'small-button', textContent: letter.action,
        'aria-label': `${letter.action}: ${letter.title}`, onclick: () => openLetter(letter) }));
    }
  });
  return holder;
}
