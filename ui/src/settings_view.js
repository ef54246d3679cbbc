// The settings dialog: model size, answer length, varied answers and faster
// answers with the draft model. Every
// change is saved at once into the settings document, keeping the keys
// that other versions may have written.
import { invoke } from './channel.js';
import { el } from './dom.js';
import { confirmDialog, openDialog } from './dialogs.js';
import { parseObject, readSettings } from './documents.js';
import { chooseModelFile, downloadAgain, fileSizeText, ownModelText } from './model_import.js';

const TIER_NAMES = { small: 'Малая', medium: 'Средняя' };
const LENGTHS = [
  { tokens: 512, name: 'Короткие', size: '≈ полстраницы' },
  { tokens: 1024, name: 'Обычные', size: '≈ страница' },
  { tokens: 2048, name: 'Подробные', size: '≈ две страницы' },
  { tokens: 4096, name: 'Очень подробные', size: '≈ четыре страницы' },
];

// A length the settings document holds but the list does not offer, in
// pages of about 1024 tokens of Russian text.
function otherLength(tokens) {
  const pages = tokens / 1024;
  if (pages < 0.75) return 'Своя длина (меньше страницы)';
  return `Своя длина (≈ ${Math.round(pages).toLocaleString('ru-RU')} стр.)`;
}

function downloaded(tierState, tier) {
  const imported = tierState[`${tier}Imported`];
  if (imported) return ownModelText(imported);
  return tierState[`${tier}Downloaded`] ? 'скачана' : 'будет скачана при выборе';
}

function currentModelName(tierState) {
  const imported = tierState[`${tierState.current}Imported`];
  return imported ? ownModelText(imported) : TIER_NAMES[tierState.current] ?? tierState.current;
}

function tierOptions(tierState, chosen) {
  const ram = tierState.ramGb ? `на этом компьютере ${tierState.ramGb} ГБ памяти` : 'объём памяти неизвестен';
  // Without a GPU the model runs on the processor, and the medium one is
  // then several times slower than the small one.
  const gpu = tierState.gpu !== false;
  const options = [
    { value: 'auto', name: 'Авто', hint: gpu ? `выбирается по памяти (${ram})` :
      `без видеокарты выбирается малая: она отвечает быстрее (${ram})` },
    { value: 'small', name: 'Малая', hint: `быстрее, для памяти меньше 16 ГБ · ${downloaded(tierState, 'small')}` },
    { value: 'medium', name: 'Средняя', hint: gpu ? `точнее, для памяти от 16 ГБ · ${downloaded(tierState, 'medium')}` :
      `точнее, но на этом компьютере отвечает в несколько раз медленнее · ${downloaded(tierState, 'medium')}` },
  ];
  return options.map((option) => {
    const id = `tier-${option.value}`;
    return el('div', { className: 'radio-row' },
      el('input', { type: 'radio', name: 'modelTier', id, value: option.value,
        checked: option.value === chosen }),
      el('label', { for: id },
        el('span', { className: 'option-name', textContent: option.name }),
        el('span', { className: 'option-hint', textContent: option.hint })));
  });
}

// The tier a choice gives on this machine; the backend says what auto gives.
function tierFor(choice, tierState) {
  if (choice === 'small' || choice === 'medium') return choice;
  return tierState.autoTier === 'medium' ? 'medium' : 'small';
}

// A switch to a size that is not on this computer yet downloads it; the
// user agrees to that first.
function agreeToDownload(tier) {
  return confirmDialog({
    title: 'Сменить размер модели?',
    text: `Модель «${TIER_NAMES[tier]}» ещё не скачана: она будет скачана при следующем запуске модели, ` +
      'а это несколько гигабайт. Пока она скачивается, отвечает справочник. Прежняя модель остаётся ' +
      'на диске, и к ней можно вернуться.',
    confirm: 'Сменить и скачать',
  });
}

// onSwitched({ choice, tier }) hears of a switch to a size still to be
// downloaded, with the choice and tier in use before it.
function tierSection(tierState, settings, save, onSwitched) {
  let chosen = settings.modelTier;
  const current = el('p', { className: 'field-hint', id: 'tier-current',
    textContent: `Следующий запуск использует модель: ${currentModelName(tierState)}` });
  const reloadNote = el('div', { className: 'notice info', hidden: true },
    el('p', { textContent: 'Новый размер будет применён после перезапуска модели.' }),
    el('button', { type: 'button', className: 'small-button primary', textContent: 'Перезапустить модель',
      onclick: async () => {
        try {
          await invoke('reload_model');
          reloadNote.hidden = true;
        } catch (error) {
          reloadNote.querySelector('p').textContent = `Не удалось перезапустить модель: ${error.message}`;
        }
      } }));
  const fieldset = el('fieldset', { className: 'fieldset', 'aria-describedby': 'tier-current',
    onchange: async (event) => {
      const choice = event.target.value;
      const tier = tierFor(choice, tierState);
      const needsDownload = tier !== tierState.current && !tierState[`${tier}Downloaded`];
      if (needsDownload && !(await agreeToDownload(tier))) {
        fieldset.querySelector(`input[value="${chosen}"]`).checked = true;
        return;
      }
      const before = { choice: chosen, tier: tierState.current };
      const saved = await save({ modelTier: choice });
      if (!saved) return;
      chosen = choice;
      if (needsDownload) onSwitched(before);
      const next = await invoke('get_model_tier_state').catch(() => null);
      if (next) current.textContent = `Следующий запуск использует модель: ${TIER_NAMES[next.current] ?? next.current}`;
      reloadNote.hidden = false;
    } },
  el('legend', { textContent: 'Размер модели' }), tierOptions(tierState, settings.modelTier), current);
  return [fieldset, reloadNote];
}

function modelInUseText(tierState) {
  const imported = tierState[`${tierState.current}Imported`];
  if (imported) return `Модель в работе — ${ownModelText(imported)}`;
  const bytes = tierState[`${tierState.current}Bytes`];
  const size = Number.isInteger(bytes) && bytes > 0 ? `, ${fileSizeText(bytes)}` : '';
  return `Модель в работе — из каталога: «${TIER_NAMES[tierState.current] ?? tierState.current}»${size}`;
}

// Returning to the catalogue downloads its model; the user's file keeps
// answering until that one is verified.
function agreeToCatalogue(tier) {
  return confirmDialog({
    title: 'Вернуть модель из каталога?',
    text: `Модель «${TIER_NAMES[tier] ?? tier}» будет скачана из каталога, а это несколько гигабайт. ` +
      'Пока она скачивается, отвечает ваша модель. Сам ваш файл на диске останется, его можно выбрать снова.',
    confirm: 'Скачать модель из каталога',
  });
}

// The model that answers now, and a way to change it once one works: a
// file of one's own, or back to the catalogue's model after one.
// report(text, detail) also hears of each outcome.
function modelSection(tierState, report) {
  const note = el('p', { className: 'field-hint', role: 'status' });
  const tell = (text, detail) => {
    note.textContent = text;
    report(text, detail);
  };
  const imported = tierState[`${tierState.current}Imported`];
  return el('div', { className: 'field model-in-use' },
    el('p', { className: 'field-label', id: 'model-in-use', textContent: modelInUseText(tierState) }),
    el('div', { className: 'field-actions' },
      el('button', { type: 'button', className: 'small-button', textContent: 'Выбрать другой файл…',
        'aria-describedby': 'model-in-use', onclick: () => chooseModelFile(tell) }),
      imported ? el('button', { type: 'button', className: 'small-button',
        textContent: 'Вернуть модель из каталога', 'aria-describedby': 'model-in-use',
        onclick: async () => {
          if (!(await agreeToCatalogue(tierState.current))) return;
          let failed = false;
          await downloadAgain((text, detail) => {
            failed = true;
            tell(text, detail);
          });
          if (!failed) tell('Модель из каталога скачивается — ход виден в строке состояния.');
        } }) : null),
    note);
}

function lengthSection(settings, save) {
  const select = el('select', { id: 'max-tokens', className: 'select',
    onchange: () => save({ maxTokens: Number(select.value) }) },
  LENGTHS.map((l) => el('option', { value: String(l.tokens), textContent: `${l.name} (${l.size})` })));
  if (!LENGTHS.some((l) => l.tokens === settings.maxTokens)) {
    select.append(el('option', { value: String(settings.maxTokens), textContent: otherLength(settings.maxTokens) }));
  }
  select.value = String(settings.maxTokens);
  return el('div', { className: 'field' },
    el('label', { className: 'field-label', for: 'max-tokens', textContent: 'Длина ответов' }), select);
}

function variedSection(settings, save) {
  const toggle = el('input', { type: 'checkbox', id: 'varied', role: 'switch',
    checked: settings.variedAnswers, 'aria-describedby': 'varied-hint',
    onchange: () => save({ variedAnswers: toggle.checked }) });
  return el('div', { className: 'field switch-row' }, toggle,
    el('label', { for: 'varied' }, el('span', { className: 'option-name', textContent: 'Разнообразные ответы' }),
      el('span', { className: 'option-hint', id: 'varied-hint',
        textContent: 'Каждый раз немного разный ответ на один и тот же вопрос. Выключено — ответ всегда одинаковый.' })));
}

function fastSection(settings, save) {
  const toggle = el('input', { type: 'checkbox', id: 'fast-answers', role: 'switch',
    checked: settings.fastAnswers, 'aria-describedby': 'fast-answers-hint',
    onchange: () => save({ fastAnswers: toggle.checked }) });
  return el('div', { className: 'field switch-row' }, toggle,
    el('label', { for: 'fast-answers' },
      el('span', { className: 'option-name', textContent: 'Ускорять ответы (черновая модель)' }),
      el('span', { className: 'option-hint', id: 'fast-answers-hint',
        textContent: 'Маленькая модель предлагает следующие слова, а основная только проверяет их. ' +
          'На свободном компьютере с запасом памяти ответ может писаться быстрее, на занятом другой ' +
          'работой — медленнее. Попробуйте и оставьте, если стало быстрее.' })));
}

// onSaved(settings, document) receives the new state after each save;
// onTierSwitched as in tierSection.
export async function openSettings(report, onSaved, onTierSwitched = () => {}) {
  let tierState;
  let document;
  try {
    [tierState, document] = await Promise.all([invoke('get_model_tier_state'),
      invoke('load_settings').then(parseObject)]);
  } catch (error) {
    report('Не удалось открыть настройки.', error.message);
    return;
  }
  const settings = readSettings(document);
  const saveNote = el('p', { className: 'field-hint', role: 'status' });
  // Quick successive changes must not lose each other: each one builds on
  // the previous change even before it is written, and the writes go out
  // one after another so the last change is also the last one stored.
  let writes = Promise.resolve();
  const save = (change) => {
    const next = { ...document, ...change };
    document = next;
    const write = writes.then(async () => {
      try {
        await invoke('save_settings', { data: JSON.stringify(next) });
      } catch (error) {
        saveNote.textContent = `Не удалось сохранить: ${error.message}`;
        return false;
      }
      saveNote.textContent = 'Сохранено';
      onSaved(readSettings(next), next);
      return true;
    });
    writes = write;
    return write;
  };
  await openDialog({
    title: 'Настройки',
    body: () => el('div', { className: 'dialog-body' }, modelSection(tierState, report),
      tierSection(tierState, settings, save, onTierSwitched),
      lengthSection(settings, save), variedSection(settings, save), fastSection(settings, save), saveNote),
  });
}
