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
import { renderStatusBanner, statusLabel } from './status_view.js';
import { openSettings } from './settings_view.js';
import { openProfile } from './profile_view.js';
import { createReferenceView } from './reference_view.js';
import {
  pickSource, referenceAnswer, referenceCard, referenceLead, sourcesLine,
} from './sources.js';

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
  generation: null,  // { conversationId, text, stopping, sources, dropped }
  failure: null,     // { conversationId, text } of the last answer that did not come
  pendingUpdate: null,
  updateDismissed: false,
  following: true,
};

const meter = new DownloadMeter();
const ui = {};
const reference = createReferenceView({ onClose: closeReference });
let saveChain = Promise.resolve();
let streamFrame = 0;

const activeConversation = () => state.conversations.find((c) => c.id === state.activeId) ?? null;
const currentAssistantId = () => activeConversation()?.assistantId ?? state.draftAssistantId;

// ---- notices ---------------------------------------------------------------

function toast(text) {
  const item = el('div', { className: 'toast', textContent: text });
  ui.toasts.append(item);
  setTimeout(() => item.remove(), 7000);
}

function announce(text) {
  ui.announcer.textContent = '';
  // A fresh text node after clearing makes screen readers read it again.
  setTimeout(() => { ui.announcer.textContent = text; }, 50);
}

// ---- saving ----------------------------------------------------------------

function persist() {
  if (state.storeError) return;
  const data = serializeConversations(state.conversations);
  saveChain = saveChain.then(() => invoke('save_conversations', { data }))
    .catch((error) => toast(`Не удалось сохранить беседы: ${error.message}`));
}

async function loadConversations() {
  let text;
  try {
    text = await invoke('load_conversations');
  } catch (error) {
    state.storeError = `Не удалось прочитать сохранённые беседы: ${error.message}`;
    return;
  }
  const parsed = parseConversations(typeof text === 'string' ? text : '');
  if (parsed.error) {
    state.storeError = `Не удалось прочитать сохранённые беседы: ${parsed.error}.`;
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

function applyStatus(status) {
  state.status = status;
  meter.update(status);
  render();
}

async function retryModel() {
  try {
    await invoke('retry_model_load');
  } catch (error) {
    toast(error.message);
  }
}

async function offerUpdate() {
  const agreed = await confirmDialog({
    title: 'Обновить модель?',
    text: 'Новая версия модели будет скачана заново. Пока она скачивается, ответы недоступны.',
    confirm: 'Обновить',
  });
  if (!agreed) return;
  try {
    await invoke('update_model');
    state.pendingUpdate = null;
    await invoke('retry_model_load');
  } catch (error) {
    toast(`Не удалось обновить модель: ${error.message}`);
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

// Runs one answer for the conversation, whose last message is the question.
async function answer(conversation) {
  state.generation = { conversationId: conversation.id, text: '', stopping: false, sources: [], dropped: 0 };
  state.failure = null;
  state.following = true;
  render();
  try {
    const reply = await invoke('generate', generateArgs(conversation));
    const { stopping: stopped, sources, dropped } = state.generation;
    if (dropped > 0) addTrimmedNote(conversation);
    if (reply !== '') {
      const message = stopped ? { role: 'assistant', content: reply, stopped: true }
        : { role: 'assistant', content: reply };
      if (sources.length) message.sources = sources;
      conversation.messages.push(message);
      announce(stopped ? `Ответ остановлен: ${reply}` : `Ответ готов: ${reply}`);
    } else {
      state.failure = { conversationId: conversation.id,
        text: stopped ? 'Ответ остановлен.' : 'Модель вернула пустой ответ.' };
      announce(state.failure.text);
    }
  } catch (error) {
    state.generation = null;
    // The model went missing meanwhile: the reference still answers.
    if (!modelAnswers()) {
      await answerFromReference(conversation);
      return;
    }
    state.failure = { conversationId: conversation.id, text: error.message };
    announce(`Ответ не получен: ${error.message}`);
  }
  state.generation = null;
  conversation.updatedAt = Date.now();
  persist();
  render();
}

const TRIMMED_NOTE = 'Ранние сообщения не учитываются: беседа длиннее, чем модель может прочитать.';

// Said once per conversation, where it first happened.
function addTrimmedNote(conversation) {
  if (conversation.messages.some((m) => m.note === 'trimmed')) return;
  conversation.messages.push({ role: 'assistant', content: TRIMMED_NOTE, note: 'trimmed' });
}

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
    state.failure = { conversationId: conversation.id, text: `Справочник не ответил: ${error.message}` };
    announce(state.failure.text);
  }
  conversation.updatedAt = Date.now();
  persist();
  // The cards are read from their start, not from the end.
  state.following = false;
  render();
  [...ui.messages.querySelectorAll('.reference-answer')].at(-1)?.scrollIntoView({ block: 'start' });
}

function respond(conversation) {
  if (modelAnswers()) answer(conversation);
  else answerFromReference(conversation);
}

function canAsk() {
  return !state.generation;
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

function stop() {
  if (!state.generation || state.generation.stopping) return;
  state.generation.stopping = true;
  invoke('cancel_generation').catch((error) => toast(error.message));
  render();
}

function regenerate() {
  const conversation = activeConversation();
  if (!conversation || !canAsk()) return;
  if (conversation.messages.at(-1)?.role === 'assistant') conversation.messages.pop();
  if (conversation.messages.at(-1)?.role !== 'user') return;
  respond(conversation);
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
}

function onTrimmed(trimmed) {
  if (state.generation && Number.isInteger(trimmed?.dropped)) state.generation.dropped = trimmed.dropped;
}

function onToken(piece) {
  if (!state.generation || typeof piece !== 'string') return;
  state.generation.text += piece;
  if (!streamFrame) streamFrame = requestAnimationFrame(drawStream);
}

// ---- conversations ---------------------------------------------------------

// Leaves the Справочник view, if it is open, for the chat.
function showChat() {
  reference.close();
  ui.chat.hidden = false;
}

function openConversation(id) {
  showChat();
  state.activeId = id;
  state.following = true;
  ui.app.classList.remove('sidebar-open');
  render();
  ui.input.focus();
}

function newConversation() {
  showChat();
  state.activeId = null;
  state.draftAssistantId = undefined;
  ui.app.classList.remove('sidebar-open');
  render();
  ui.input.focus();
}

async function renameConversation(conversation) {
  const title = await promptDialog({ title: 'Переименовать беседу', label: 'Название',
    value: conversation.title, confirm: 'Сохранить' });
  if (!title) return;
  conversation.title = title;
  persist();
  render();
}

async function deleteConversation(conversation) {
  const agreed = await confirmDialog({ title: 'Удалить беседу?',
    text: `Беседа «${conversation.title}» будет удалена без возможности восстановления.`,
    confirm: 'Удалить', danger: true });
  if (!agreed) return;
  if (state.generation?.conversationId === conversation.id) stop();
  state.conversations = state.conversations.filter((c) => c !== conversation);
  if (state.activeId === conversation.id) state.activeId = null;
  persist();
  render();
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

function drawSidebar() {
  const items = listConversations(state.conversations, state.query);
  ui.list.replaceChildren(...items.map((c) => el('li', {
    className: c.id === state.activeId ? 'conversation current' : 'conversation' },
    el('button', { type: 'button', className: 'conversation-open', 'data-id': c.id,
      'aria-current': c.id === state.activeId ? 'true' : null, onclick: () => openConversation(c.id) },
    el('span', { className: 'conversation-title', textContent: c.title }),
    el('span', { className: 'conversation-date', textContent: dateFormat.format(c.updatedAt) })),
    el('span', { className: 'conversation-actions' },
      el('button', { type: 'button', className: 'icon-button',
        'aria-label': `Переименовать беседу «${c.title}»`, title: 'Переименовать',
        onclick: () => renameConversation(c) }, icon('pencil')),
      el('button', { type: 'button', className: 'icon-button',
        'aria-label': `Удалить беседу «${c.title}»`, title: 'Удалить',
        onclick: () => deleteConversation(c) }, icon('trash'))))));
  const none = state.query ? 'Ничего не найдено' : 'Бесед пока нет';
  ui.listEmpty.textContent = items.length ? '' : none;
  ui.listEmpty.hidden = items.length > 0;
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Some web views refuse the clipboard API; the selection route still works.
    const area = el('textarea', { value: text, className: 'offscreen' });
    document.body.append(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  }
  toast('Ответ скопирован');
}

function openSection(source) {
  ui.app.classList.remove('sidebar-open');
  ui.chat.hidden = true;
  reference.open(source);
}

function openReference() {
  ui.app.classList.remove('sidebar-open');
  ui.chat.hidden = true;
  reference.open();
}

function closeReference() {
  showChat();
  render();
  ui.input.focus();
}

function referenceBubble(message, isLast) {
  return el('article', { className: 'message assistant reference-answer', 'aria-label': 'Ответ из справочника' },
    el('p', { className: 'reference-lead', textContent: referenceLead(message) }),
    message.reference.map((card) => referenceCard(card, openSection)),
    isLast ? el('div', { className: 'message-actions' },
      el('button', { type: 'button', className: 'small-button', textContent: 'Ответить заново',
        disabled: !canAsk(), onclick: regenerate })) : null);
}

function answerBubble(message, isLast) {
  if (message.note) return el('p', { className: 'conversation-note', role: 'note', textContent: message.content });
  if (message.reference) return referenceBubble(message, isLast);
  const actions = el('div', { className: 'message-actions' },
    el('button', { type: 'button', className: 'small-button', textContent: 'Копировать',
      'aria-label': 'Копировать ответ', onclick: () => copyText(message.content) }),
    isLast ? el('button', { type: 'button', className: 'small-button', textContent: 'Ответить заново',
      disabled: !canAsk(), onclick: regenerate }) : null);
  return el('article', { className: 'message assistant', 'aria-label': 'Ответ' },
    el('div', { className: 'markdown' }, renderMarkdown(message.content)),
    message.stopped ? el('p', { className: 'message-note', textContent: 'Ответ остановлен' }) : null,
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

function streamingBubble() {
  const waiting = state.status.state !== 'ready' ?
    'Модель ещё готовится — ответ начнётся, как только она будет готова.' : 'Думаю над ответом…';
  ui.stream = el('div', { className: 'markdown' });
  ui.streamWait = el('p', { className: 'message-note typing', textContent: waiting });
  const article = el('article', { className: 'message assistant streaming', 'aria-busy': 'true',
    'aria-label': 'Ответ пишется' }, ui.streamWait, ui.stream);
  drawStream();
  return article;
}

function drawStream() {
  streamFrame = 0;
  if (!state.generation || !ui.stream?.isConnected) return;
  const { text } = state.generation;
  ui.streamWait.hidden = text !== '';
  ui.stream.replaceChildren(renderMarkdown(text));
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

function failureBlock(conversation) {
  if (state.generation || conversation.messages.at(-1)?.role !== 'user') return null;
  const failure = state.failure?.conversationId === conversation.id ? state.failure.text
    : 'Ответ на этот вопрос не был получен.';
  return el('div', { className: 'answer-failure', role: 'alert' },
    el('p', { textContent: failure }),
    el('button', { type: 'button', className: 'small-button', textContent: 'Повторить ответ',
      disabled: !canAsk(), onclick: regenerate }));
}

function drawMessages() {
  const conversation = activeConversation();
  if (!conversation || conversation.messages.length === 0) {
    ui.messages.replaceChildren(welcome());
    return;
  }
  const lastUser = conversation.messages.findLastIndex((m) => m.role === 'user');
  const lastIndex = conversation.messages.length - 1;
  const nodes = conversation.messages.map((message, index) => (message.role === 'user'
    ? questionBubble(message, index === lastUser)
    : answerBubble(message, index === lastIndex)));
  if (state.generation?.conversationId === conversation.id) nodes.push(streamingBubble());
  nodes.push(failureBlock(conversation));
  ui.messages.replaceChildren(...nodes.filter(Boolean));
  followStream();
}

function drawHeader() {
  ui.assistant.value = currentAssistantId() ?? '';
  ui.assistant.disabled = Boolean(state.generation);
  ui.title.textContent = activeConversation()?.title ?? 'Новая беседа';
  const label = statusLabel(state.status);
  ui.statusPill.className = `status-pill ${state.status.state}`;
  ui.statusPill.textContent = label;
}

function drawComposer() {
  const running = Boolean(state.generation);
  ui.send.hidden = running;
  ui.stopButton.hidden = !running;
  ui.stopButton.disabled = Boolean(state.generation?.stopping);
  ui.send.disabled = !canAsk();
  ui.composerHint.textContent = modelAnswers() ? ''
    : 'Модель пока не готова — ответы будут из справочника.';
}

function drawNotices() {
  const notices = [];
  if (state.storeError) {
    notices.push(el('div', { className: 'notice warning', role: 'alert' },
      el('p', { textContent: `${state.storeError} Файл не будет перезаписан: новые беседы не сохраняются, пока вы не начнёте заново.` }),
      el('button', { type: 'button', className: 'small-button', textContent: 'Начать заново',
        onclick: startOver })));
  }
  if (state.pendingUpdate && !state.updateDismissed) {
    notices.push(el('div', { className: 'notice info', role: 'status' },
      el('p', { textContent: 'Доступна новая версия модели.' }),
      el('button', { type: 'button', className: 'small-button primary', textContent: 'Обновить',
        onclick: offerUpdate }),
      el('button', { type: 'button', className: 'small-button', textContent: 'Позже',
        onclick: () => { state.updateDismissed = true; render(); } })));
  }
  ui.notices.replaceChildren(...notices);
  ui.banner.replaceChildren(...renderStatusBanner(state.status, meter, retryModel));
  ui.banner.hidden = state.status.state === 'ready';
}

function render() {
  drawHeader();
  drawNotices();
  drawSidebar();
  drawMessages();
  drawComposer();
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

function onComposerKey(event) {
  if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    ask(ui.input.value);
  }
}

function onGlobalKey(event) {
  if (event.key === 'Escape' && state.generation && !document.querySelector('dialog[open]')) {
    event.preventDefault();
    stop();
  }
}

function buildSidebar() {
  ui.search = el('input', { type: 'search', className: 'search', id: 'conversation-search',
    placeholder: 'Поиск по беседам', 'aria-label': 'Поиск по беседам', autocomplete: 'off',
    oninput: () => { state.query = ui.search.value; drawSidebar(); } });
  ui.list = el('ul', { className: 'conversation-list', 'aria-label': 'Список бесед' });
  ui.listEmpty = el('p', { className: 'list-empty' });
  return el('nav', { className: 'sidebar', id: 'sidebar', 'aria-label': 'Беседы' },
    el('div', { className: 'brand' }, el('span', { className: 'brand-mark', 'aria-hidden': 'true', textContent: 'А' }),
      el('span', { textContent: 'Ардимон' })),
    el('button', { type: 'button', className: 'button primary new-chat', textContent: '+ Новая беседа',
      onclick: newConversation }),
    ui.search, ui.listEmpty, ui.list,
    el('div', { className: 'sidebar-foot' },
      el('button', { type: 'button', className: 'button ghost', textContent: 'Справочник',
        onclick: openReference }),
      el('button', { type: 'button', className: 'button ghost', textContent: 'Мои данные',
        onclick: () => openProfile(toast) }),
      el('button', { type: 'button', className: 'button ghost', textContent: 'Настройки',
        onclick: () => openSettings(toast, (settings, document) => {
          state.settings = settings;
          state.settingsDocument = document;
        }) })));
}

function buildHeader() {
  ui.assistant = el('select', { id: 'assistant', className: 'select', 'aria-label': 'Помощник',
    onchange: () => chooseAssistant(ui.assistant.value || undefined) },
  ASSISTANTS.map((a) => el('option', { value: a.id ?? '', textContent: a.name })));
  ui.title = el('h1', { className: 'chat-title' });
  ui.statusPill = el('span', { className: 'status-pill', role: 'status' });
  return el('header', { className: 'chat-head' },
    el('button', { type: 'button', className: 'icon-button sidebar-toggle', textContent: '☰',
      'aria-label': 'Показать беседы', 'aria-controls': 'sidebar',
      onclick: () => ui.app.classList.toggle('sidebar-open') }),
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
  ui.composerHint = el('p', { className: 'composer-hint', role: 'status' });
  return el('form', { className: 'composer', 'aria-label': 'Новый вопрос',
    onsubmit: (event) => { event.preventDefault(); ask(ui.input.value); } },
  el('div', { className: 'composer-row' }, ui.input, ui.send, ui.stopButton),
  ui.composerHint,
  el('p', { id: 'composer-help', className: 'disclaimer',
    textContent: 'Enter — отправить, Shift+Enter — новая строка, Esc — остановить ответ. Ответы носят справочный характер и не являются юридической консультацией.' }));
}

function buildShell() {
  ui.app = byId('app');
  ui.messages = el('div', { className: 'messages', id: 'messages', role: 'log',
    'aria-label': 'Беседа', 'aria-live': 'off', tabIndex: 0, onscroll: onScroll });
  ui.jump = el('button', { type: 'button', className: 'jump', textContent: '↓ К концу ответа',
    hidden: true, onclick: jumpToEnd });
  ui.banner = el('div', { className: 'status-banner', role: 'status', 'aria-live': 'polite' });
  ui.notices = el('div', { className: 'notices' });
  ui.announcer = el('div', { className: 'sr-only', 'aria-live': 'polite', role: 'status' });
  ui.toasts = el('div', { className: 'toasts', role: 'alert', 'aria-live': 'assertive' });
  ui.chat = el('main', { className: 'chat' }, buildHeader(), ui.banner, ui.notices,
    el('div', { className: 'messages-wrap' }, ui.messages, ui.jump), buildComposer());
  ui.app.replaceChildren(buildSidebar(), el('div', { className: 'scrim',
    onclick: () => ui.app.classList.remove('sidebar-open') }), ui.chat, reference.element,
  ui.announcer, ui.toasts);
}

async function loadSettings() {
  try {
    state.settingsDocument = parseObject(await invoke('load_settings'));
  } catch (error) {
    toast(`Не удалось прочитать настройки: ${error.message}`);
  }
  state.settings = readSettings(state.settingsDocument);
}

async function loadStatus() {
  const seen = state.statusEvents;
  const status = await invoke('get_model_status');
  // An event that arrived meanwhile is newer than this reply.
  if (state.statusEvents === seen) applyStatus(status);
}

async function loadUpdate() {
  const update = await invoke('get_model_update');
  if (typeof update === 'string') state.pendingUpdate = update;
}

// Read once events are sure to arrive: asked earlier, a status published
// between the reply and the subscription would never reach the page.
function refreshModelState() {
  Promise.all([loadStatus(), loadUpdate()])
    .catch((error) => toast(error.message))
    .then(render);
}

export async function startApp() {
  buildShell();
  routeLinkClicks(document, toast);
  document.addEventListener('keydown', onGlobalKey);
  on('model-status', (status) => { state.statusEvents += 1; applyStatus(status); });
  on('generation-token', onToken);
  on('generation-passages', onPassages);
  on('generation-trimmed', onTrimmed);
  on('model-update-available', (update) => {
    state.pendingUpdate = update;
    state.updateDismissed = false;
    render();
  });
  onConnected(refreshModelState);
  render();
  const results = await Promise.allSettled([loadConversations(), loadSettings()]);
  for (const result of results) {
    if (result.status === 'rejected') toast(result.reason?.message ?? String(result.reason));
  }
  render();
  ui.input.focus();
}
