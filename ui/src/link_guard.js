// What a click on a link in an answer or the reference may do. An answer
// is written by the model and a reference may come in a pack, so their
// links are untrusted: a web link opens only after the user has seen where
// it leads, a mail link only after the user has seen the address (even the
// product's own site, whose paths a text may choose), and everything else
// is not a link at all.

// The command that may open url, or null when no command would. The
// product's site is recognised by its exact prefix, so a look-alike host
// or plain http never counts as the site.
export function commandForLink(url, siteHost) {
  const sitePrefixes = [`https://${siteHost}/`, `https://www.${siteHost}/`, 'mailto:'];
  if (sitePrefixes.some((prefix) => url.startsWith(prefix))) return 'open_url';
  if (/^(?:https?:\/\/|mailto:)/i.test(url)) return 'open_external_url';
  return null;
}

const DOMAIN_IN_TEXT = /(?:[\p{L}\p{N}](?:[\p{L}\p{N}-]*[\p{L}\p{N}])?\.)+\p{L}{2,}/gu;

function hostOf(text) {
  try {
    return new URL(`https://${text}/`).hostname.replace(/^www\./, '');
  } catch {
    return null;
  }
}

// A domain the link's text names that the address does not lead to (the
// text's own spelling), or null. "gosuslugi.ru" over an address on
// "lk.gosuslugi.ru" is the same site; over "gosusiugi-login.example.com"
// it is not.
export function misnamedDomain(text, host) {
  const target = host.replace(/^www\./, '');
  for (const [named] of String(text).matchAll(DOMAIN_IN_TEXT)) {
    const namedHost = hostOf(named);
    if (namedHost && target !== namedHost && !target.endsWith(`.${namedHost}`)) return named;
  }
  return null;
}

// The address a mail link writes to, or '' when it names none.
function mailAddress(href) {
  const address = href.slice('mailto:'.length).split('?')[0];
  try {
    return decodeURIComponent(address);
  } catch {
    return '';
  }
}

// { action: 'ask' | 'refuse', command, host, misnamed } for a web link and
// { action: 'ask' | 'refuse', command, mail } for a mail link, with address
// href and visible text.
export function linkPolicy(href, text, siteHost) {
  const command = commandForLink(href, siteHost);
  if (!command) return { action: 'refuse' };
  if (/^mailto:/i.test(href)) {
    const mail = mailAddress(href);
    return mail ? { action: 'ask', command, mail } : { action: 'refuse' };
  }
  let host;
  try {
    host = new URL(href).hostname;
  } catch {
    return { action: 'refuse' };
  }
  if (!host) return { action: 'refuse' };
  return { action: 'ask', command, host, misnamed: misnamedDomain(text, host) };
}
