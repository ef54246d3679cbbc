// The chat application: conversations in the sidebar, the chat pane with
// the streamed answer, the model status, settings and profile.
//
// All state lives in `state` and the page is redrawn from it; only the
// answer being streamed is updated in place, once per animation frame.
import { invoke, on, onConnected } from './channel.js';
import { el, byId, icon } from './dom.js';
import { renderMarkdown } from './markdown.js';
import { routeLinkClicks } from './links.js';
import {
  isModelTurn, listConversations, newConversationId, parseConversations, serializeConversations,
  titleFrom,
} from './conversations.js';
import { ASSISTANTS, assistantById } from './assistants.js';
import { DownloadMeter } from './download.js';
import { parseObject, randomSeed, readSettings } from './documents.js';
import { confirmDialog, promptDialog } from './dialogs.js';
import {
  detailsOf, explainModelFailure, isCalm, isServerUnreachable, statusAnnouncement, statusLabel,
} from './status_view.js';
import { createModelBanner } from './model_banner.js';
import { openSettings } from './settings_view.js';
import { openProfile } from './profile_view.js';
import { announce, announceState, createAnnouncer } from './announcer.js';
import { addVersion, shownIndex, showVersion, versionsOf } from './answer_versions.js';
import { copyToClipboard, decorateBlocks, htmlOf, plainTextOf } from './clipboard.js';
import { rescueFocus, trapTab } from './focus.js';
import { createDrawer } from './drawer.js';
import { createReferenceView } from './reference_view.js';
import { modelFileActions, updateFailedNotice } from './model_import.js';
import {
  pickSource, referenceAnswer, referenceLead, sourceNotices, sourcesLine,
} from './sources.js';
import { referenceBubble } from './reference_answer_view.js';
import { connectLettersToChat, letterOffers } from './letters.js';
import { readingAnnouncement, readProgress, waitingText } from './reading_progress.js';

const FOLLOW_SLACK_PX = 48;

const state = {
  conversations: [],
  activeId: null,
  draftAssistantId: undefined,
  query: '',
  status: { state: 'loading' },
  statusEvents: 0,
  // Set when the stored conversations cannot be read: nothing is saved
  // over them until the user chooses to start over.
  storeError: null,
  settingsDocument: {},
  settings: readSettings({}),
  // Until the page has cancelled any answer left running by an earlier
  // page, it asks nothing: that answer's words would mix into its own.
  starting: true,
  generation: null,  // { conversationId, text, stopping, previous, sources, dropped }
  // The last answer that did not come: { conversationId, text, detail,
  // stopped }; with `previous` set, a new version that did not come.
  failure: null,
  pendingUpdate: null,
  updateDismissed: false,
  updateFailure: null,  // why the last update's download failed; the old model works
  // The size in use before a switch to one still to be downloaded, whose
  // file is still installed: { choice, tier }.
  tierFallback: null,
  following: true,
  // The user unfolded the banner in a window that folds it by itself.
  bannerUnfolded: false,
  // Why the last try at a model file from the banner failed: { text,
  // detail }, shown under its buttons until the model's status moves on.
  modelFileFailure: null,
  // The conversation whose row holds the list's one Tab stop.
  rowInFocus: null,
};

// A narrow or low window folds the model's banner by itself, so that the
// answers keep most of the height; the user may still unfold it.
const compactWindow = window.matchMedia('(max-width: 820px), (max-height: 560px)');

const meter = new DownloadMeter();
const ui = {};
let saveChain = Promise.resolve();
let streamFrame = 0;
let drawer = null;
const reference = createReferenceView({ onClose: closeReference });
const banner = createModelBanner({ retry: retryModel, cancel: cancelDownload, onFold: foldBanner });
const activeConversation = () => state.conversations.find((c) => c.id === state.activeId) ?? null;
const currentAssistantId = () => activeConversation()?.assistantId ?? state.draftAssistantId;

// ---- notices ---------------------------------------------------------------

const TOAST_MS = 7000;

// A short note in the corner, also read out; detail is technical text
// behind "Подробнее". A note being read or pointed at stays.
function toast(text, detail = null) {
  const item = el('div', { className: 'toast' }, el('p', { textContent: text }),
    detail ? detailsOf(detail) : null);
  ui.toasts.append(item);
  announce(text);
  const removeLater = () => setTimeout(() => {
    if (item.matches(':hover, :focus-within') || item.querySelector('details[open]')) removeLater();
    else item.remove();
  }, TOAST_MS);
  removeLater();
}

// ---- saving ----------------------------------------------------------------

function persist() {
  if (state.storeError) return;
  const data = serializeConversations(withAnswerSoFar(state.conversations));
  saveChain = saveChain.then(() => invoke('save_conversations', { data }))
    .catch((error) => toast('Не удалось сохранить беседы. Проверьте, есть ли место на диске.', error.message));
}

async function loadConversations() {
  let text;
  try {
    text = await invoke('load_conversations');
  } catch (error) {
    state.storeError = `Не удалось прочитать сохранённые беседы: ${error.message}`;
    announce(state.storeError);
    return;
  }
  const parsed = parseConversations(typeof text === 'string' ? text : '');
  if (parsed.error) {
    state.storeError = `Не удалось прочитать сохранённые беседы: ${parsed.error}.`;
    announce(state.storeError);
    return;
  }
  state.conversations = parsed.conversations;
  state.activeId = listConversations(state.conversations, '')[0]?.id ?? null;
}

async function startOver() {
  const agreed = await confirmDialog({
    title: 'Начать заново?',
    text: 'Сохранённые беседы, которые не удалось прочитать, будут заменены пустым списком. Это нельзя отменить.',
    confirm: 'Начать заново',
    danger: true,
  });
  if (!agreed) return;
  state.storeError = null;
  state.conversations = [];
  state.activeId = null;
  persist();
  render();
}

// ---- model status and updates ----------------------------------------------

// heard: the status came as an event just now, not read back.
function applyStatus(status, heard) {
  state.status = status;
  if (status.state !== 'failed') state.modelFileFailure = null;
  meter.update(status, { heard });
  announceState('model', statusAnnouncement(status));
  banner.update(status, heard);
  render();
}

function bannerFolded() {
  return state.settings.bannerFolded || (compactWindow.matches && !state.bannerUnfolded);
}

// The banner's fold is the user's choice and is kept with the settings.
async function foldBanner(folded) {
  state.bannerUnfolded = !folded;
  const document = { ...state.settingsDocument, bannerFolded: folded };
  state.settingsDocument = document;
  state.settings = readSettings(document);
  render();
  try {
    await invoke('save_settings', { data: JSON.stringify(document) });
  } catch (error) {
    toast('Не удалось запомнить, что панель модели свёрнута.', error.message);
  }
}

async function cancelDownload() {
  try {
    await invoke('cancel_download');
  } catch (error) {
    toast('Не удалось остановить скачивание.', error.message);
  }
}

async function retryModel() {
  try {
    await invoke('retry_model_load');
  } catch (error) {
    toast('Не удалось начать подготовку модели заново.', error.message);
  }
}

// Back to the size used before the switch; its file is still installed.
async function goBackToTier() {
  const { choice } = state.tierFallback;
  const document = { ...state.settingsDocument, modelTier: choice };
  try {
    await invoke('save_settings', { data: JSON.stringify(document) });
    state.settingsDocument = document;
    state.settings = readSettings(document);
    state.tierFallback = null;
    await invoke('reload_model');
  } catch (error) {
    toast('Не удалось вернуться к прежнему размеру модели.', error.message);
  }
  render();
}

async function retryUpdate() {
  state.updateFailure = null;
  try {
    await invoke('update_model');
    await invoke('retry_model_load');
  } catch (error) {
    toast('Не удалось обновить модель. Попробуйте ещё раз позже.', error.message);
  }
  render();
}

async function offerUpdate() {
  const agreed = await confirmDialog({
    title: 'Обновить модель?',
    text: 'Новая версия модели будет скачана рядом с прежней и заменит её, только когда скачается целиком. Пока она скачивается, отвечает справочник.',
    confirm: 'Обновить',
  });
  if (!agreed) return;
  try {
    await invoke('update_model');
    state.pendingUpdate = null;
    await invoke('retry_model_load');
  } catch (error) {
    toast('Не удалось обновить модель. Попробуйте ещё раз позже.', error.message);
  }
  render();
}

// ---- asking ----------------------------------------------------------------

function generateArgs(conversation) {
  const args = {
    messages: conversation.messages.filter(isModelTurn).map(({ role, content }) => ({ role, content })),
    maxTokens: state.settings.maxTokens,
  };
  if (conversation.assistantId) args.assistantId = conversation.assistantId;
  if (state.settings.variedAnswers) args.seed = randomSeed();
  return args;
}

// A generation fails with the model's preparation texts, a few Russian
// ones a user can read as they are, or technical ones, which go behind
// "Подробнее".
function readableFailure(text) {
  const explained = explainModelFailure(text);
  if (explained) return explained;
  return /[а-яё]/i.test(text) ? { text: `${text[0].toUpperCase()}${text.slice(1)}.`, detail: null }
    : { text: 'Ответ не получен из-за ошибки модели. Попробуйте повторить.', detail: text };
}

// The failure of an answer that gave no text; null when it is not one.
function emptyAnswer(stopped, previous, interrupted) {
  if (interrupted) {
    return { text: previous ? 'Новый ответ прерван — показан прежний.' : 'Ответ прерван до начала.',
      detail: null, stopped: true };
  }
  if (stopped) {
    return { text: previous ? 'Новый ответ остановлен — показан прежний.' : 'Ответ остановлен до начала.',
      detail: null, stopped: true };
  }
  return { text: previous ? 'Модель не написала новый ответ — показан прежний.' : 'Модель вернула пустой ответ.',
    detail: null, stopped: false };
}

// Runs one answer for the conversation. Without previous its last message
// is the question; with previous (the last message, an answer) a new
// version of that answer is written, and the old one stays on the screen
// until the new one has words, and in the conversation if it never has.
async function answer(conversation, previous = null) {
  state.generation = { conversationId: conversation.id, text: '', stopping: false, previous, sources: [],
    dropped: 0, passages: false, reading: null, heardQuarter: -1 };
  state.failure = null;
  state.following = true;
  render();
  const asked = previous ? { ...conversation, messages: conversation.messages.slice(0, -1) } : conversation;
  const question = asked.messages.at(-1);
  // A new try at a question once stopped before its answer began.
  delete question.stopped;
  delete question.interrupted;
  let failure = null;
  try {
    const reply = await invoke('generate', generateArgs(asked));
    // An answer cut by a model change comes as { text, interrupted: true }.
    const interrupted = reply?.interrupted === true;
    const text = interrupted ? String(reply.text ?? '') : reply;
    const { stopping: stopped, sources, dropped } = state.generation;
    if (dropped > 0 && !previous) conversation.trimmed = true;
    if (text === '') {
      failure = emptyAnswer(stopped, previous, interrupted);
      // Kept with the question, so that it still reads as stopped, not as
      // a failure, once the page is opened again.
      if (failure.stopped && !previous) question[interrupted ? 'interrupted' : 'stopped'] = true;
    } else {
      const message = answerMessage(text, interrupted ? 'interrupted' : stopped ? 'stopped' : null, sources);
      if (previous) addVersion(previous, message);
      else conversation.messages.push(message);
      announce(interrupted ? 'Ответ прерван' : stopped ? 'Ответ остановлен' : 'Ответ готов');
    }
  } catch (error) {
    // The model went missing meanwhile: the reference still answers.
    if (!previous && !modelAnswers()) {
      state.generation = null;
      await answerFromReference(conversation);
      return;
    }
    failure = { ...readableFailure(error.message), stopped: false };
  }
  if (failure) {
    state.failure = { conversationId: conversation.id, previous: Boolean(previous), ...failure };
    announce(failure.stopped ? failure.text : `Ответ не получен. ${failure.text}`);
  }
  state.generation = null;
  conversation.updatedAt = Date.now();
  persist();
  render();
}

// `end`: null for a finished answer, 'stopped' (by the user) or
// 'interrupted' (cut by a model change or the window closing).
function answerMessage(content, end, sources) {
  const message = { role: 'assistant', content };
  if (end) message[end] = true;
  if (sources.length) message.sources = sources;
  return message;
}

// The conversations as saved while an answer is being written: its words
// so far are kept as an interrupted answer, so a window closed mid-answer
// reopens with them. A new version being written is not saved until done.
function withAnswerSoFar(conversations) {
  const { generation } = state;
  if (!generation || generation.previous || generation.text === '') return conversations;
  return conversations.map((c) => (c.id !== generation.conversationId ? c : {
    ...c, messages: [...c.messages, answerMessage(generation.text, 'interrupted', generation.sources)],
  }));
}

let draftTimer = 0;

// While words arrive they are saved about once a second.
function saveAnswerSoFar() {
  if (draftTimer) return;
  draftTimer = setTimeout(() => {
    draftTimer = 0;
    if (state.generation) persist();
  }, 1000);
}

const TRIMMED_NOTE = 'Ранние сообщения не учитываются: беседа длиннее, чем модель может прочитать.';

// While the model is missing, being downloaded or failed, questions are
// answered from the reference; while it loads, the answer waits for it.
function modelAnswers() {
  return state.status.state === 'ready' || state.status.state === 'loading';
}

async function answerFromReference(conversation) {
  state.failure = null;
  try {
    const message = await referenceAnswer(conversation.messages.at(-1).content);
    conversation.messages.push(message);
    announce(referenceLead(message));
  } catch (error) {
    state.failure = { conversationId: conversation.id, text: 'Справочник не ответил. Попробуйте ещё раз.',
      detail: error.message, stopped: false };
    announce(state.failure.text);
  }
  conversation.updatedAt = Date.now();
  persist();
  // The cards are read from their start, not from the end.
  state.following = false;
  render();
  [...ui.messages.querySelectorAll('.reference-answer')].at(-1)?.scrollIntoView({ block: 'start' });
}

// An answer from the model when it is there, else from the reference. A
// new version of a model's answer is the model's to write: it waits.
function respond(conversation, previous = null) {
  if (previous || modelAnswers()) answer(conversation, previous);
  else answerFromReference(conversation);
}

function canAsk() {
  return !state.starting && !state.generation;
}

// The conversation whose answer is being written, when it is not this one.
function busyElsewhere() {
  const { generation } = state;
  if (!generation || generation.conversationId === state.activeId) return null;
  return state.conversations.find((c) => c.id === generation.conversationId) ?? null;
}

function ask(question) {
  const text = question.trim();
  if (!text || !canAsk()) return;
  let conversation = activeConversation();
  if (!conversation) {
    const now = Date.now();
    conversation = { id: newConversationId(), title: titleFrom(text), createdAt: now, updatedAt: now,
      messages: [] };
    if (state.draftAssistantId) conversation.assistantId = state.draftAssistantId;
    state.conversations.push(conversation);
    state.activeId = conversation.id;
  }
  conversation.messages.push({ role: 'user', content: text });
  conversation.updatedAt = Date.now();
  ui.input.value = '';
  resizeInput();
  persist();
  respond(conversation);
}

function cancelGeneration() {
  invoke('cancel_generation').catch((error) => toast('Не удалось остановить ответ.', error.message));
}

function stop() {
  if (!state.generation || state.generation.stopping) return;
  state.generation.stopping = true;
  state.generation.stopAt = state.generation.text.length;
  cancelGeneration();
  // The button is disabled now and hidden soon: the keyboard's place is the
  // question field, not the page's body.
  const fromButton = document.activeElement === ui.stopButton;
  render();
  if (fromButton) ui.input.focus();
}

// A new answer to the last question: a further version of the last answer,
// or the first answer when there is none.
function regenerate() {
  const conversation = activeConversation();
  if (!conversation || !canAsk()) return;
  // An answer from the reference is replaced, not kept as a version.
  if (conversation.messages.at(-1)?.reference) conversation.messages.pop();
  const last = conversation.messages.at(-1);
  const previous = last?.role === 'assistant' ? last : null;
  const question = conversation.messages.at(previous ? -2 : -1);
  if (question?.role !== 'user') return;
  respond(conversation, previous);
}

function chooseVersion(message, index) {
  if (!showVersion(message, index)) return;
  persist();
  render();
  ui.messages.querySelector('.message.assistant:last-of-type .version-switch button:not([disabled])')?.focus();
}

function resend(editedQuestion) {
  const conversation = activeConversation();
  const text = editedQuestion.trim();
  if (!conversation || !text || !canAsk()) return;
  const index = conversation.messages.findLastIndex((m) => m.role === 'user');
  if (index < 0) return;
  conversation.messages.splice(index);
  conversation.messages.push({ role: 'user', content: text });
  if (index === 0) conversation.title = titleFrom(text);
  respond(conversation);
}

function onPassages(sources) {
  if (!state.generation || !Array.isArray(sources)) return;
  state.generation.sources = sources.map(pickSource);
  state.generation.passages = true;
  showWaiting();
}

// The model reading a long prompt: shown, and said every quarter.
function onProgress(payload) {
  const reading = readProgress(payload);
  if (!state.generation || !reading) return;
  state.generation.reading = reading;
  const { text, quarter } = readingAnnouncement(state.generation.heardQuarter, reading);
  state.generation.heardQuarter = quarter;
  if (text) announce(text);
  showWaiting();
}

function onTrimmed(trimmed) {
  if (state.generation && Number.isInteger(trimmed?.dropped)) state.generation.dropped = trimmed.dropped;
}

function onToken(piece) {
  if (!state.generation || typeof piece !== 'string' || piece === '') return;
  const first = state.generation.text === '';
  // A stop that reached the backend before the question did does not apply
  // to it; words after it say so, and the stop is sent again.
  if (state.generation.stopping && state.generation.stopAt === state.generation.text.length) cancelGeneration();
  state.generation.text += piece;
  saveAnswerSoFar();
  // The previous version stays shown until the new one has its first words.
  if (first && state.generation.previous) render();
  else if (!streamFrame) streamFrame = requestAnimationFrame(drawStream);
}

// ---- conversations ---------------------------------------------------------

// Leaves the Справочник view, if it is open, for the chat.
function showChat() {
  reference.close();
  ui.chat.hidden = false;
}

// The control of an answer that opened the Справочник (a card, a source,
// the link to the documents), which takes the focus back when it closes:
// itself, or the same control drawn anew (its data-focus name).
let referenceOpener = null;

function openSection(source, opener = null) {
  drawer.close();
  ui.chat.hidden = true;
  referenceOpener = opener;
  reference.open(source);
}

// Closed, it gives the focus to the question, as the chat is what follows.
function openReference() {
  openSection(undefined);
}

// stay: the focus is on a control left shown (the sidebar's) and keeps it.
function closeReference({ stay = false } = {}) {
  showChat();
  render();
  if (stay) {
    referenceOpener = null;
    return;
  }
  const name = referenceOpener?.getAttribute('data-focus');
  const opener = referenceOpener?.isConnected ? referenceOpener
    : name ? document.querySelector(`[data-focus="${CSS.escape(name)}"]`) : null;
  referenceOpener = null;
  (opener?.getClientRects().length ? opener : ui.input).focus();
}

function openConversation(id) {
  showChat();
  state.activeId = id;
  state.following = true;
  drawer.close();
  render();
  ui.input.focus();
}

function newConversation() {
  showChat();
  state.activeId = null;
  state.draftAssistantId = undefined;
  drawer.close();
  render();
  ui.input.focus();
}

function focusRow(id) {
  const row = id ? ui.list.querySelector(`.conversation-open[data-id="${CSS.escape(id)}"]`) : null;
  (row ?? ui.input).focus();
}

async function renameConversation(conversation) {
  const title = await promptDialog({ title: 'Переименовать беседу', label: 'Название',
    value: conversation.title, confirm: 'Сохранить', empty: 'Введите название беседы — пустым оно быть не может.' });
  if (!title) return;
  conversation.title = title;
  persist();
  render();
  focusRow(conversation.id);
}

async function deleteConversation(conversation) {
  const agreed = await confirmDialog({ title: 'Удалить беседу?',
    text: `Беседа «${conversation.title}» будет удалена без возможности восстановления.`,
    confirm: 'Удалить', danger: true });
  if (!agreed) return;
  if (state.generation?.conversationId === conversation.id) stop();
  const rows = listConversations(state.conversations, state.query);
  const at = rows.indexOf(conversation);
  const neighbour = rows[at + 1] ?? rows[at - 1];
  state.conversations = state.conversations.filter((c) => c !== conversation);
  if (state.activeId === conversation.id) state.activeId = null;
  persist();
  render();
  focusRow(neighbour?.id);
}

function chooseAssistant(id) {
  const conversation = activeConversation();
  if (conversation) {
    if (id) conversation.assistantId = id;
    else delete conversation.assistantId;
    persist();
  } else {
    state.draftAssistantId = id;
  }
  render();
}

// ---- drawing ---------------------------------------------------------------

const dateFormat = new Intl.DateTimeFormat('ru-RU', { day: 'numeric', month: 'short',
  hour: '2-digit', minute: '2-digit' });
const dateWithYearFormat = new Intl.DateTimeFormat('ru-RU', { day: 'numeric', month: 'short',
  year: 'numeric', hour: '2-digit', minute: '2-digit' });

// The year is left out only for dates of the current year.
function formatDate(time) {
  const sameYear = new Date(time).getFullYear() === new Date().getFullYear();
  return (sameYear ? dateFormat : dateWithYearFormat).format(time);
}

// The row that holds the list's one Tab stop: the one last in focus, else
// the open conversation, else the first.
function rowStop(items) {
  return items.find((c) => c.id === state.rowInFocus) ?? items.find((c) => c.id === state.activeId) ?? items[0];
}

function drawSidebar() {
  const items = listConversations(state.conversations, state.query);
  const stop = rowStop(items);
  ui.list.replaceChildren(...items.map((c) => {
    const tabIndex = c === stop ? 0 : -1;
    return el('li', { className: c.id === state.activeId ? 'conversation current' : 'conversation', 'data-id': c.id },
      el('button', { type: 'button', className: 'conversation-open', 'data-id': c.id, tabIndex,
        'aria-current': c.id === state.activeId ? 'true' : null, onclick: () => openConversation(c.id) },
      el('span', { className: 'conversation-title', textContent: c.title }),
      el('span', { className: 'conversation-date', textContent: formatDate(c.updatedAt) })),
      el('span', { className: 'conversation-actions', 'data-id': c.id },
        el('button', { type: 'button', className: 'icon-button', tabIndex,
          'aria-label': `Переименовать беседу «${c.title}»`, title: 'Переименовать',
          onclick: () => renameConversation(c) }, icon('pencil')),
        el('button', { type: 'button', className: 'icon-button', tabIndex,
          'aria-label': `Удалить беседу «${c.title}»`, title: 'Удалить',
          onclick: () => deleteConversation(c) }, icon('trash'))));
  }));
  const none = state.query ? 'Ничего не найдено' : 'Бесед пока нет';
  ui.listEmpty.textContent = items.length ? '' : none;
  ui.listEmpty.hidden = items.length > 0;
}

// The list is one Tab stop: its row and that row's buttons. Up and Down,
// Home and End move between the rows, Left and Right between a row and its
// buttons; Enter opens the row as any button.
function moveStopTo(row) {
  state.rowInFocus = row.getAttribute('data-id');
  for (const item of ui.list.children) {
    const tabIndex = item === row ? 0 : -1;
    for (const button of item.querySelectorAll('button')) button.tabIndex = tabIndex;
  }
}

function onListFocus(event) {
  const row = event.target.closest('li.conversation');
  if (row) moveStopTo(row);
}

const ROW_KEYS = {
  ArrowDown: (rows, at) => rows[Math.min(at + 1, rows.length - 1)],
  ArrowUp: (rows, at) => rows[Math.max(at - 1, 0)],
  Home: (rows) => rows[0],
  End: (rows) => rows.at(-1),
};

function onListKey(event) {
  const row = event.target.closest('li.conversation');
  if (!row || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
  const rows = [...ui.list.children];
  const toRow = ROW_KEYS[event.key];
  if (toRow) {
    event.preventDefault();
    toRow(rows, rows.indexOf(row)).querySelector('.conversation-open').focus();
    return;
  }
  if (event.key !== 'ArrowRight' && event.key !== 'ArrowLeft') return;
  const buttons = [...row.querySelectorAll('button')];
  const at = buttons.indexOf(event.target);
  const next = buttons[at + (event.key === 'ArrowRight' ? 1 : -1)];
  event.preventDefault();
  next?.focus();
}

async function copyAnswer(markdown) {
  const copied = await copyToClipboard({ text: plainTextOf(markdown), html: htmlOf(markdown) });
  toast(copied ? 'Ответ скопирован' : 'Не удалось скопировать ответ');
}

// "‹ 1 / 2 ›" under an answer that has several versions.
function versionSwitch(message, enabled) {
  const versions = versionsOf(message);
  if (versions.length < 2) return null;
  const shown = shownIndex(message);
  return el('div', { className: 'version-switch', role: 'group', 'aria-label': 'Варианты ответа' },
    el('button', { type: 'button', className: 'icon-button', textContent: '‹', 'aria-label': 'Предыдущий вариант',
      disabled: !enabled || shown === 0, onclick: () => chooseVersion(message, shown - 1) }),
    el('span', { className: 'version-count', textContent: `${shown + 1} / ${versions.length}`,
      'aria-label': `Вариант ${shown + 1} из ${versions.length}` }),
    el('button', { type: 'button', className: 'icon-button', textContent: '›', 'aria-label': 'Следующий вариант',
      disabled: !enabled || shown === versions.length - 1, onclick: () => chooseVersion(message, shown + 1) }));
}

// question: the question the answer follows, whose words its cards show first.
function answerBubble(message, isLast, question = '') {
  if (message.reference) {
    return referenceBubble(message, { isLast, question, canAsk: canAsk(), modelAnswers: modelAnswers(), openSection,
      copy: copyAnswer, regenerate });
  }
  const markdown = decorateBlocks(el('div', { className: 'markdown' }, renderMarkdown(message.content)), toast);
  const actions = el('div', { className: 'message-actions' },
    el('button', { type: 'button', className: 'small-button', textContent: 'Копировать',
      'aria-label': 'Копировать ответ', onclick: () => copyAnswer(markdown) }),
    isLast ? el('button', { type: 'button', className: 'small-button', textContent: 'Ответить заново',
      disabled: !canAsk(), onclick: regenerate }) : null,
    isLast ? versionSwitch(message, canAsk()) : null,
    letterOffers(message.sources));
  return el('article', { className: 'message assistant', 'aria-label': 'Ответ', tabIndex: -1 },
    markdown,
    message.stopped ? el('p', { className: 'message-note', textContent: 'Ответ остановлен' }) : null,
    message.interrupted ? el('p', { className: 'message-note', textContent: 'Ответ прерван' }) : null,
    sourceNotices(message.sources),
    sourcesLine(message.sources, openSection),
    actions);
}

function editQuestion(article, message) {
  const area = el('textarea', { className: 'edit-input', value: message.content, rows: 3,
    'aria-label': 'Изменить вопрос' });
  const submit = () => resend(area.value);
  area.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      submit();
    } else if (event.key === 'Escape') {
      event.stopPropagation();
      render();
    }
  });
  article.replaceChildren(area, el('div', { className: 'message-actions' },
    el('button', { type: 'button', className: 'small-button', textContent: 'Отмена', onclick: render }),
    el('button', { type: 'button', className: 'small-button primary', textContent: 'Спросить снова',
      onclick: submit })));
  area.focus();
}

function questionBubble(message, isLastQuestion) {
  const article = el('article', { className: 'message user', 'aria-label': 'Ваш вопрос' },
    el('p', { className: 'question-text', textContent: message.content }));
  if (isLastQuestion && canAsk()) {
    article.append(el('div', { className: 'message-actions' },
      el('button', { type: 'button', className: 'small-button', textContent: 'Изменить',
        'aria-label': 'Изменить вопрос', onclick: () => editQuestion(article, message) })));
  }
  return article;
}

function currentWaitingText() {
  const { passages, reading } = state.generation;
  return waitingText({ modelReady: state.status.state === 'ready', passages, reading });
}

function showWaiting() {
  if (ui.streamWait?.isConnected) ui.streamWait.textContent = currentWaitingText();
}

function streamingBubble() {
  ui.stream = el('div', { className: 'markdown' });
  ui.streamWait = el('p', { className: 'message-note typing', textContent: currentWaitingText() });
  const article = el('article', { className: 'message assistant streaming', 'aria-busy': 'true',
    'aria-label': 'Ответ пишется' }, ui.streamWait, ui.stream);
  fillStream();
  return article;
}

// The words so far, drawn into the bubble even before it is placed, so a
// redraw never shows it empty for a frame.
function fillStream() {
  const { text } = state.generation;
  ui.streamWait.hidden = text !== '';
  ui.stream.replaceChildren(renderMarkdown(text));
}

function drawStream() {
  streamFrame = 0;
  if (!state.generation || !ui.stream?.isConnected) return;
  fillStream();
  followStream();
}

function welcome() {
  const assistant = assistantById(currentAssistantId());
  return el('section', { className: 'welcome', 'aria-labelledby': 'welcome-title' },
    el('h2', { id: 'welcome-title', textContent: 'Чем могу помочь?' }),
    el('p', { className: 'welcome-about', textContent: `${assistant.name}: ${assistant.about}` }),
    el('div', { className: 'examples', role: 'group', 'aria-label': 'Примеры вопросов' },
      assistant.examples.map((question) => el('button', { type: 'button', className: 'example',
        textContent: question, disabled: !canAsk(), onclick: () => ask(question) }))),
    el('p', { className: 'welcome-privacy',
      textContent: 'Ответы готовятся на этом компьютере: вопросы никуда не отправляются.' }));
}

// Under a question without an answer, or under an answer whose new
// version did not come. A stop the user chose is a plain note, not an
// error; neither is announced here, since redrawing must not repeat it.
function failureBlock(conversation) {
  if (state.generation) return null;
  const own = state.failure?.conversationId === conversation.id ? state.failure : null;
  const last = conversation.messages.at(-1);
  const unanswered = last?.role === 'user';
  if (!unanswered && !own?.previous) return null;
  const cut = unanswered && (last.stopped || last.interrupted) ? emptyAnswer(last.stopped, null, last.interrupted) : null;
  const failure = own ?? cut ?? { text: 'Ответ на этот вопрос не был получен.', detail: null, stopped: false };
  return el('div', { className: failure.stopped ? 'answer-note' : 'answer-failure' },
    el('p', { textContent: failure.text }),
    failure.detail ? detailsOf(failure.detail) : null,
    unanswered ? el('button', { type: 'button', className: 'small-button', textContent: 'Повторить ответ',
      disabled: !canAsk(), onclick: regenerate }) : null);
}

function drawMessages() {
  const conversation = activeConversation();
  if (!conversation || conversation.messages.length === 0) {
    ui.messages.replaceChildren(welcome());
    return;
  }
  const lastUser = conversation.messages.findLastIndex((m) => m.role === 'user');
  const lastIndex = conversation.messages.length - 1;
  const generation = state.generation?.conversationId === conversation.id ? state.generation : null;
  // An answer being rewritten gives way once the new version has words.
  const replaced = generation?.previous && generation.text !== '' ? generation.previous : null;
  const nodes = conversation.messages.map((message, index) => {
    if (message.role === 'user') return questionBubble(message, index === lastUser);
    const asked = conversation.messages[index - 1];
    return message === replaced ? null
      : answerBubble(message, index === lastIndex, asked?.role === 'user' ? asked.content : '');
  });
  // Said where the conversation begins: those are the messages left out.
  if (conversation.trimmed) {
    nodes.unshift(el('p', { className: 'conversation-note', role: 'note', textContent: TRIMMED_NOTE }));
  }
  if (generation) nodes.push(streamingBubble());
  nodes.push(failureBlock(conversation));
  ui.messages.replaceChildren(...nodes.filter(Boolean));
  followStream();
}

function drawHeader() {
  ui.assistant.value = currentAssistantId() ?? '';
  ui.assistant.disabled = Boolean(state.generation) && !busyElsewhere();
  ui.title.textContent = activeConversation()?.title ?? 'Новая беседа';
  ui.title.title = ui.title.textContent;  // the whole title where the header cuts it
  const label = statusLabel(state.status);
  const { status } = state;
  ui.statusPill.className = `status-pill ${status.state}${isServerUnreachable(status) ? ' unreachable' : ''}` +
    `${isCalm(status) ? ' calm' : ''}`;
  ui.statusPill.textContent = label;
}

function drawComposer() {
  const other = busyElsewhere();
  const running = Boolean(state.generation) && !other;
  ui.send.hidden = running;
  ui.stopButton.hidden = !running;
  ui.stopButton.disabled = Boolean(state.generation?.stopping);
  ui.send.disabled = !canAsk();
  if (other) ui.composerHint.textContent = `Дождитесь ответа в беседе «${other.title}».`;
  else if (!modelAnswers()) ui.composerHint.textContent = 'Модель пока не готова — ответы будут из справочника.';
  else ui.composerHint.textContent = '';
  ui.composerHint.classList.toggle('waiting', Boolean(other) || !modelAnswers());
}

function drawNotices() {
  const notices = [];
  if (state.storeError) {
    notices.push(el('div', { className: 'notice warning' },
      el('p', { textContent: `${state.storeError} Файл не будет перезаписан: новые беседы не сохраняются, пока вы не начнёте заново.` }),
      el('button', { type: 'button', className: 'small-button', textContent: 'Начать заново',
        onclick: startOver })));
  }
  if (state.pendingUpdate && !state.updateDismissed) {
    notices.push(el('div', { className: 'notice info' },
      el('p', { textContent: 'Доступна новая версия модели.' }),
      el('button', { type: 'button', className: 'small-button primary', textContent: 'Обновить',
        onclick: offerUpdate }),
      el('button', { type: 'button', className: 'small-button', textContent: 'Позже',
        onclick: () => { state.updateDismissed = true; render(); } })));
  }
  // «…работает прежняя» is said only while a model works.
  if (state.updateFailure && state.status.state !== 'failed') {
    notices.push(updateFailedNotice(state.updateFailure, (text) => explainModelFailure(text) ??
      { text: '', detail: text }, retryUpdate, () => { state.updateFailure = null; render(); }));
  }
  ui.notices.replaceChildren(...notices);
  banner.draw({ folded: bannerFolded(), meter, onRedraw: render, actions: [
    ...modelFileActions(state.status, modelFileReports, state.tierFallback && goBackToTier, state.tierFallback?.tier),
    modelFileFailureNote()] });
}

// A failure of the banner's model-file buttons stays beside them: the user
// reads it while choosing again, so it is no toast that goes away.
const modelFileReports = {
  report: toast,
  fail(text, detail = null) {
    state.modelFileFailure = { text, detail };
    announce(text);
    render();
  },
};

function modelFileFailureNote() {
  const failure = state.status.state === 'failed' ? state.modelFileFailure : null;
  if (!failure) return null;
  return el('div', { className: 'banner-file-failure' },
    el('p', { className: 'banner-error', textContent: failure.text }),
    failure.detail ? detailsOf(failure.detail) : null);
}

function render() {
  const focused = document.activeElement;
  drawHeader();
  drawNotices();
  drawSidebar();
  drawMessages();
  drawComposer();
  rescueFocus(focused, ui.input);
}

// ---- scrolling -------------------------------------------------------------

function followStream() {
  if (state.following) ui.messages.scrollTop = ui.messages.scrollHeight;
  updateJumpButton();
}

function updateJumpButton() {
  const { scrollTop, scrollHeight, clientHeight } = ui.messages;
  ui.jump.hidden = scrollHeight - scrollTop - clientHeight <= FOLLOW_SLACK_PX;
}

function onScroll() {
  const { scrollTop, scrollHeight, clientHeight } = ui.messages;
  state.following = scrollHeight - scrollTop - clientHeight <= FOLLOW_SLACK_PX;
  updateJumpButton();
}

function jumpToEnd() {
  state.following = true;
  ui.messages.scrollTop = ui.messages.scrollHeight;
  updateJumpButton();
  ui.input.focus();
}

// ---- page ------------------------------------------------------------------

function resizeInput() {
  ui.input.style.height = 'auto';
  ui.input.style.height = `${Math.min(ui.input.scrollHeight, 240)}px`;
}

// The last answer, for the arrow key in the empty question field.
function focusLastAnswer() {
  const answers = ui.messages.querySelectorAll('.message.assistant');
  const last = answers[answers.length - 1];
  if (!last) return false;
  last.focus();
  return true;
}

function onComposerKey(event) {
  if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    ask(ui.input.value);
  } else if (event.key === 'ArrowUp' && ui.input.value === '' && focusLastAnswer()) {
    event.preventDefault();
  }
}

function onGlobalKey(event) {
  // Past the page's last control Tab goes round to its first, not to the
  // window's frame; the drawer and dialogs keep Tab inside themselves.
  if (event.key === 'Tab' && !event.defaultPrevented && !drawer.isOpen() && !document.querySelector('dialog[open]')) {
    trapTab(ui.app, event);
    return;
  }
  if (event.key === 'Escape' && reference.isOpen() && ui.sidebar.contains(event.target)) {
    leaveReferenceFromSidebar(event);
    return;
  }
  const answering = state.generation && state.generation.conversationId === state.activeId;
  if (event.key === 'Escape' && answering && !reference.isOpen() && !document.querySelector('dialog[open]')) {
    event.preventDefault();
    stop();
  }
}

// Esc in the conversation list (wide windows: the narrow one's drawer
// takes its own Esc) while the Справочник is open: a search there with
// text is emptied first, as search fields are; then the Справочник closes
// for the chat, the focus staying where it is. A dialog takes its own.
function leaveReferenceFromSidebar(event) {
  if (event.defaultPrevented || drawer.isOpen() || document.querySelector('dialog[open]')) return;
  event.preventDefault();
  if (event.target === ui.search && ui.search.value) {
    ui.search.value = '';
    ui.search.dispatchEvent(new Event('input'));
    return;
  }
  closeReference({ stay: true });
}

function buildSidebar() {
  ui.search = el('input', { type: 'search', className: 'search', id: 'conversation-search',
    placeholder: 'Поиск по беседам', 'aria-label': 'Поиск по беседам', autocomplete: 'off',
    oninput: () => { state.query = ui.search.value; drawSidebar(); } });
  ui.list = el('ul', { className: 'conversation-list', 'aria-label': 'Список бесед',
    'aria-describedby': 'conversation-list-keys', onkeydown: onListKey, onfocusin: onListFocus });
  ui.listEmpty = el('p', { className: 'list-empty' });
  return el('nav', { className: 'sidebar', id: 'sidebar', 'aria-label': 'Беседы' },
    el('div', { className: 'brand' }, el('span', { className: 'brand-mark', 'aria-hidden': 'true', textContent: 'А' }),
      el('span', { textContent: 'Ардимон' }),
      el('button', { type: 'button', className: 'icon-button drawer-close', textContent: '×',
        'aria-label': 'Скрыть беседы', onclick: () => drawer.close({ returnFocus: true }) })),
    el('button', { type: 'button', className: 'button primary new-chat', textContent: '+ Новая беседа',
      onclick: newConversation }),
    ui.search, ui.listEmpty, ui.list,
    el('p', { className: 'sr-only', id: 'conversation-list-keys',
      textContent: 'Стрелки вверх и вниз — к другой беседе, вправо — к кнопкам переименования и удаления.' }),
    el('div', { className: 'sidebar-foot' },
      el('button', { type: 'button', className: 'button ghost', textContent: 'Справочник',
        onclick: openReference }),
      el('button', { type: 'button', className: 'button ghost', textContent: 'Мои данные',
        onclick: () => openProfile(toast) }),
      el('button', { type: 'button', className: 'button ghost', textContent: 'Настройки',
        onclick: () => openSettings(toast, (settings, document) => {
          state.settings = settings;
          state.settingsDocument = document;
        }, (before) => { state.tierFallback = before; }) })));
}

function buildHeader() {
  ui.assistant = el('select', { id: 'assistant', className: 'select', 'aria-label': 'Помощник',
    onchange: () => chooseAssistant(ui.assistant.value || undefined) },
  ASSISTANTS.map((a) => el('option', { value: a.id ?? '', textContent: a.name })));
  ui.title = el('h1', { className: 'chat-title' });
  ui.statusPill = el('span', { className: 'status-pill' });
  ui.drawerToggle = el('button', { type: 'button', className: 'icon-button sidebar-toggle', textContent: '☰',
    'aria-label': 'Показать беседы', 'aria-controls': 'sidebar', onclick: () => drawer.toggle() });
  return el('header', { className: 'chat-head' },
    ui.drawerToggle,
    ui.title,
    el('label', { className: 'assistant-picker', for: 'assistant' },
      el('span', { textContent: 'Помощник' }), ui.assistant),
    ui.statusPill);
}

function buildComposer() {
  ui.input = el('textarea', { id: 'question', className: 'composer-input', rows: 1,
    placeholder: 'Задайте вопрос…', 'aria-label': 'Ваш вопрос',
    'aria-describedby': 'composer-help', onkeydown: onComposerKey, oninput: resizeInput });
  ui.send = el('button', { type: 'submit', className: 'button primary send', textContent: 'Отправить' });
  ui.stopButton = el('button', { type: 'button', className: 'button danger stop', textContent: 'Остановить',
    hidden: true, onclick: stop });
  ui.composerHint = el('p', { className: 'composer-hint' });
  return el('form', { className: 'composer', 'aria-label': 'Новый вопрос',
    onsubmit: (event) => { event.preventDefault(); ask(ui.input.value); } },
  el('div', { className: 'composer-row' }, ui.input, ui.send, ui.stopButton),
  ui.composerHint,
  el('p', { id: 'composer-help', className: 'disclaimer',
    textContent: 'Enter — отправить, Shift+Enter — новая строка, Esc — остановить ответ, ↑ в пустом поле — к последнему ответу. Ответы носят справочный характер и не заменяют консультацию юриста, налогового или финансового консультанта.' }));
}

function buildShell() {
  ui.app = byId('app');
  ui.messages = el('div', { className: 'messages', id: 'messages', role: 'log',
    'aria-label': 'Беседа', 'aria-live': 'off', tabIndex: 0, onscroll: onScroll });
  ui.jump = el('button', { type: 'button', className: 'jump', textContent: '↓ К концу ответа',
    hidden: true, onclick: jumpToEnd });
  // Status texts are spoken through the one announcer, not by these regions.
  ui.banner = banner.element;
  ui.notices = el('div', { className: 'notices' });
  // A landmark of its own: the notes lie outside the chat, which the
  // Справочник hides, and a screen reader finds them by it.
  ui.toasts = el('section', { className: 'toasts', 'aria-label': 'Уведомления' });
  const pane = el('main', { className: 'chat' }, buildHeader(), ui.banner, ui.notices,
    el('div', { className: 'messages-wrap' }, ui.messages, ui.jump), buildComposer());
  ui.chat = pane;
  const sidebar = buildSidebar();
  ui.sidebar = sidebar;
  const linkPreview = routeLinkClicks(document, toast);
  ui.app.replaceChildren(sidebar, el('div', { className: 'scrim', onclick: () => drawer.close({ returnFocus: true }) }),
    pane, reference.element, linkPreview, createAnnouncer(), ui.toasts);
  drawer = createDrawer({ app: ui.app, sidebar, behind: [pane, reference.element, ui.toasts], toggle: ui.drawerToggle });
}

async function loadSettings() {
  try {
    state.settingsDocument = parseObject(await invoke('load_settings'));
  } catch (error) {
    toast('Не удалось прочитать настройки: действуют обычные.', error.message);
  }
  state.settings = readSettings(state.settingsDocument);
}

async function loadStatus() {
  const seen = state.statusEvents;
  const status = await invoke('get_model_status');
  // An event that arrived meanwhile is newer than this reply.
  if (state.statusEvents === seen) applyStatus(status, false);
}

// The notices are redrawn with the page, so they are not live regions;
// each is said once, when it first appears.
function noteUpdate(update) {
  state.pendingUpdate = update;
  announceState('update', 'Доступна новая версия модели.');
}

async function loadUpdate() {
  const update = await invoke('get_model_update');
  if (typeof update === 'string') noteUpdate(update);
}

// Read once events are sure to arrive: asked earlier, a status published
// between the reply and the subscription would never reach the page.
function refreshModelState() {
  Promise.all([loadStatus(), loadUpdate()])
    .catch((error) => toast('Не удалось узнать, готова ли модель.', error.message))
    .then(render);
}

// An answer still running when the page starts was asked by a page that is
// gone (a reload, a closed window): nobody would see or save it, and its
// words would stream into this page's next answer.
async function cancelOrphanedAnswer() {
  await invoke('cancel_generation');
}

// The words so far are saved as an interrupted answer before the page goes.
function cancelOnLeave() {
  if (!state.generation) return;
  invoke('cancel_generation', {}, { keepalive: true }).catch(() => {});
  persist();
}

export async function startApp() {
  buildShell();
  connectLettersToChat({ messages: () => activeConversation()?.messages ?? [],
    modelReady: () => state.status.state === 'ready' });
  document.addEventListener('keydown', onGlobalKey);
  window.addEventListener('pagehide', cancelOnLeave);
  on('model-status', (status) => { state.statusEvents += 1; applyStatus(status, true); });
  on('generation-token', onToken);
  on('generation-passages', onPassages);
  on('generation-trimmed', onTrimmed);
  on('generation-progress', onProgress);
  on('model-update-failed', (failure) => {
    if (typeof failure !== 'string') return;
    state.updateFailure = failure;
    render();
  });
  on('model-update-available', (update) => {
    noteUpdate(update);
    state.updateDismissed = false;
    render();
  });
  onConnected(refreshModelState);
  // Only the banner changes: redrawing the answers would lose the focus a
  // dialog gives back when it closes.
  compactWindow.addEventListener('change', drawNotices);
  render();
  // Nothing is asked, and so nothing saved, before the stored conversations
  // are read: a save before then would replace them.
  const results = await Promise.allSettled([loadConversations(), loadSettings(), cancelOrphanedAnswer()]);
  state.starting = false;
  for (const result of results) {
    if (result.status === 'rejected') toast('Не всё удалось прочитать при запуске.', result.reason?.message ?? String(result.reason));
  }
  render();
  ui.input.focus();
}
