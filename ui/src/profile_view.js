// The "my data" dialog: the three profile fields the answers may use.
import { invoke } from './channel.js';
import { el } from './dom.js';
import { confirmDialog, openDialog } from './dialogs.js';
import { birthDateProblem, parseObject, readProfile, withProfile } from './documents.js';

// The placeholders are examples, said to be so, so that an empty field
// does not read as one already filled in.
const FIELDS = [
  { key: 'fullName', label: 'ФИО', placeholder: 'Например: Иванов Иван Иванович', autocomplete: 'name' },
  { key: 'birthDate', label: 'Дата рождения', placeholder: 'Например: 01.02.1980', autocomplete: 'bday' },
  { key: 'address', label: 'Адрес регистрации', placeholder: 'Например: г. Москва, ул. Примерная, д. 1, кв. 1',
    autocomplete: 'street-address' },
];

// Typed text not saved yet is given up only when the user says so.
function agreeToDiscard() {
  return confirmDialog({
    title: 'Закрыть без сохранения?',
    text: 'Введённые данные не сохранены и пропадут. Чтобы сохранить их, вернитесь и нажмите «Сохранить».',
    confirm: 'Закрыть без сохранения',
    cancel: 'Вернуться к данным',
    danger: true,
  });
}

// Shows why the birth date is not a real one; true when it is fine.
function checkBirthDate(input, hint) {
  const problem = birthDateProblem(input.value);
  hint.textContent = problem ?? '';
  hint.hidden = !problem;
  if (problem) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
  return !problem;
}

export async function openProfile(report) {
  let document;
  try {
    document = parseObject(await invoke('load_profile'));
  } catch (error) {
    report('Не удалось открыть данные.', error.message);
    return;
  }
  const profile = readProfile(document);
  const inputs = {};
  const note = el('p', { className: 'field-hint', role: 'status' });
  const birthHint = el('p', { className: 'field-error', id: 'profile-birthDate-hint', hidden: true });
  const changed = () => FIELDS.some(({ key }) => inputs[key].value !== profile[key]);
  await openDialog({
    title: 'Мои данные',
    mayClose: () => !changed() || agreeToDiscard(),
    body: (finish) => el('form', { className: 'dialog-body', onsubmit: async (event) => {
      event.preventDefault();
      if (!checkBirthDate(inputs.birthDate, birthHint)) {
        inputs.birthDate.focus();
        return;
      }
      const next = withProfile(document, Object.fromEntries(
        FIELDS.map(({ key }) => [key, inputs[key].value])));
      try {
        await invoke('save_profile', { data: JSON.stringify(next) });
      } catch (error) {
        note.textContent = `Не удалось сохранить: ${error.message}`;
        return;
      }
      report('Данные сохранены');
      finish(true);
    } },
    el('p', { className: 'field-hint',
      textContent: 'Эти данные хранятся только на этом компьютере и используются, чтобы подставлять их в ответы — например, в заявления и претензии. Любое поле можно оставить пустым.' }),
    FIELDS.map(({ key, label, placeholder, autocomplete }) => {
      inputs[key] = el('input', { type: 'text', className: 'text-input', id: `profile-${key}`,
        value: profile[key], placeholder, autocomplete, maxLength: 256,
        'aria-describedby': key === 'birthDate' ? 'profile-birthDate-hint' : null,
        onchange: key === 'birthDate' ? () => checkBirthDate(inputs.birthDate, birthHint) : null });
      return el('div', { className: 'field' },
        el('label', { className: 'field-label', for: `profile-${key}`, textContent: label }), inputs[key],
        key === 'birthDate' ? birthHint : null);
    }),
    note,
    el('div', { className: 'dialog-actions' },
      el('button', { type: 'button', className: 'button', textContent: 'Отмена', onclick: () => finish(null) }),
      el('button', { type: 'submit', className: 'button primary', textContent: 'Сохранить' }))),
  });
}
