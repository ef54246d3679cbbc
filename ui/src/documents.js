// The settings and profile documents. Both are JSON objects; keys this
// interface does not know are kept as they were, so nothing written by
// another version is lost on save.

export const DEFAULT_MAX_TOKENS = 1024;
export const TIERS = ['auto', 'small', 'medium'];
export const PROFILE_FIELDS = ['fullName', 'birthDate', 'address'];

export function parseObject(text) {
  if (!text) return {};
  try {
    const value = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

// What the interface uses from the settings document, with defaults.
export function readSettings(document) {
  const maxTokens = Number.isInteger(document.maxTokens) && document.maxTokens > 0 &&
    document.maxTokens <= 0xffffffff ? document.maxTokens : DEFAULT_MAX_TOKENS;
  return {
    modelTier: TIERS.includes(document.modelTier) ? document.modelTier : 'auto',
    maxTokens,
    variedAnswers: document.variedAnswers === true,
    fastAnswers: document.fastAnswers === true,
    bannerFolded: document.bannerFolded === true,
  };
}

export function readProfile(document) {
  return Object.fromEntries(PROFILE_FIELDS.map((key) =>
    [key, typeof document[key] === 'string' ? document[key] : '']));
}

// The profile document after an edit: a cleared field leaves the object.
export function withProfile(document, profile) {
  const next = { ...document };
  for (const key of PROFILE_FIELDS) {
    const value = (profile[key] ?? '').trim();
    if (value) next[key] = value;
    else delete next[key];
  }
  return next;
}

// A seed for the random sampler: any unsigned 32-bit number.
export function randomSeed() {
  return crypto.getRandomValues(new Uint32Array(1))[0];
}

// Why a birth date as typed is not a real one, or null when it is (or is
// left empty): day.month.year of an existing day, not in the future.
export function birthDateProblem(text, today = new Date()) {
  const value = text.trim();
  if (!value) return null;
  const match = /^(\d{1,2})\.(\d{1,2})\.(\d{4})$/.exec(value);
  if (!match) return 'Введите дату в виде ДД.ММ.ГГГГ, например 01.02.1980.';
  const [day, month, year] = match.slice(1).map(Number);
  const date = new Date(year, month - 1, day);
  if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day) {
    return 'Такой даты нет в календаре — проверьте день и месяц.';
  }
  if (year < 1900 || date > today) return 'Проверьте год: дата рождения должна быть в прошлом.';
  return null;
}
