// The lines of a found section that answer the question asked: the
// section's text cut into its blocks (a paragraph, a list item, a table)
// and those holding the question's words ranked first, so that a card cut
// short still shows them. Words are compared by their beginning, as
// Russian endings change with case and number («коллекторы»,
// «коллекторам»). No page, no channel.

const MIN_WORD = 4;
// Words that ask rather than say what is asked about.
const QUESTION_WORDS = new Set([
  'какой', 'какая', 'какое', 'какие', 'каком', 'какую', 'каких', 'когда', 'сколько', 'почему', 'зачем',
  'откуда', 'куда', 'могут', 'может', 'можно', 'нужно', 'надо', 'если', 'чтобы', 'меня', 'мной', 'мне',
  'есть', 'быть', 'будет', 'было', 'этот', 'эта', 'это', 'эти', 'того', 'тоже', 'также', 'после', 'через',
  'разве', 'правда', 'вообще', 'который', 'которая', 'которое', 'которые', 'свой', 'свою', 'своё', 'свои',
  'ваш', 'ваши', 'вашу', 'чего', 'кому', 'пожалуйста', 'подскажите', 'скажите',
]);
const SHOWN_FIRST = 3;
const HEADING_WEIGHT = 0.25;

const fold = (text) => String(text).toLowerCase().replaceAll('ё', 'е');
const wordsOf = (text) => fold(text).match(/[\p{L}\p{N}]+/gu) ?? [];
const isNumber = (word) => /^\p{N}+$/u.test(word);

// The question's words worth looking for: numbers, and words of four
// letters or more that do not merely ask.
export function questionTerms(question) {
  return [...new Set(wordsOf(question).filter((word) =>
    isNumber(word) || (word.length >= MIN_WORD && !QUESTION_WORDS.has(word))))];
}

// Whether word is a form of term: numbers alike, words by a common start
// that leaves at most three letters of the shorter one.
export function sameWord(term, word) {
  if (isNumber(term) || isNumber(word)) return term === word;
  const shorter = Math.min(term.length, word.length);
  if (shorter < MIN_WORD) return false;
  let common = 0;
  while (common < shorter && term[common] === word[common]) common += 1;
  return common >= Math.max(MIN_WORD, shorter - 3);
}

const LIST_ITEM = /^(?:[-*+]|\d+[.)])\s/;
const INDENTED = /^\s{2,}\S/;

// The blocks of a section's markdown body, in order, each as its own
// markdown: a paragraph, a list item (with its indented lines), a table,
// a heading. [{ text, heading }]
export function passageBlocks(body) {
  const blocks = [];
  let open = null;  // the block a next line may continue: { kind, lines }
  for (const line of String(body ?? '').split('\n')) {
    if (!line.trim()) {
      open = null;
      continue;
    }
    const kind = line.startsWith('|') ? 'table' : /^#{1,6}\s/.test(line) ? 'heading'
      : LIST_ITEM.test(line) ? 'item' : 'text';
    const continues = open && ((kind === 'table' && open.kind === 'table') ||
      (kind === 'text' && (open.kind === 'text' || open.kind === 'item')) ||
      (open.kind === 'item' && INDENTED.test(line)));
    if (continues) {
      open.lines.push(line);
      continue;
    }
    open = { kind, lines: [line] };
    blocks.push(open);
    if (kind === 'heading') open = null;
  }
  return blocks.map(({ kind, lines }) => ({ text: lines.join('\n'), heading: kind === 'heading' }));
}

// The body's blocks to show first for the question, best first, and the
// others in order: { first: [text], rest: [text] }; null when no block
// holds the question's words or the best ones already open the text.
// A word found in few blocks counts for more than one found in most, and
// one the heading holds (what the whole section is about) for little.
export function passageGist(body, question, heading = '') {
  const terms = questionTerms(question);
  const blocks = passageBlocks(body);
  if (terms.length === 0 || blocks.length < 2) return null;
  const held = blocks.map((block) => {
    const words = block.heading ? [] : wordsOf(block.text);
    return terms.filter((term) => words.some((word) => sameWord(term, word)));
  });
  const headingWords = wordsOf(heading);
  const weight = (term) => Math.log(1 + blocks.length / held.filter((terms) => terms.includes(term)).length) *
    (headingWords.some((word) => sameWord(term, word)) ? HEADING_WEIGHT : 1);
  const scores = held.map((terms) => terms.reduce((sum, term) => sum + weight(term), 0));
  const ranked = blocks.map((_, i) => i).filter((i) => scores[i] > 0)
    .sort((a, b) => scores[b] - scores[a] || a - b).slice(0, SHOWN_FIRST);
  if (ranked.length === 0 || ranked.every((index, i) => index === i)) return null;
  const chosen = new Set(ranked);
  return {
    first: ranked.map((i) => blocks[i].text),
    rest: blocks.filter((_, i) => !chosen.has(i)).map((block) => block.text),
  };
}
