// Letters a person sends after an answer (claims, complaints, applications):
// the templates that follow a Справочник section are offered on its card
// and under an answer that names it among its sources;
// the form is prefilled from the profile, keeps what was typed for the
// session and saves the letter as DOCX or PDF under documents/.
import { invoke } from './channel.js';
import { el } from './dom.js';
import { openDialog } from './dialogs.js';
import { announce } from './announcer.js';
import { parseObject, readProfile } from './documents.js';

const DRAFT_PREFIX = 'ardimon.letter.';
const PLACEHOLDERS = { date: '21.12.2026', money: '12 500' };

let listing = null;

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
  return el('div', { className: 'field' },
    el('label', { className: 'field-label', for: id,
      textContent: field.required ? `${field.label} (обязательно)` : field.label }),
    input,
    el('p', { className: 'field-hint', id: `${id}-hint`, textContent: field.hint }));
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
        letter.fields.map((field) => fieldInput(letter, field, values[field.name] ?? '', (event) => {
          values[field.name] = event.target.value;
          keepDraft(letter.id, values);
        })),
        note,
        el('div', { className: 'dialog-actions' },
          el('button', { type: 'button', className: 'button', textContent: 'Закрыть', onclick: () => finish(null) }),
          el('button', { type: 'button', className: 'button', textContent: 'Открыть папку',
            'aria-label': 'Открыть папку с письмами', onclick: openFolder }),
          docx, pdf));
    },
  });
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
