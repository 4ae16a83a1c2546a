// The four verification words: the six fingerprint bytes as a 48-bit number, four 11-bit groups
// from the most significant bit (shifts 37, 26, 15, 4), each an entry of the 2048-word list.
export const separator = " \u00b7 ";

export function parseWordList(text) {
  const pieces = text.split("\n");
  if (pieces.length < 2) {
    return [];
  }
  return pieces.slice(0, -1);
}

export function indexes(raw) {
  if (raw.length !== 6) {
    throw new Error("empreinte de 6 octets attendue");
  }
  let f = 0n;
  for (const b of raw) {
    f = (f << 8n) | BigInt(b);
  }
  return [37n, 26n, 15n, 4n].map((shift) => Number((f >> shift) & 0x7ffn));
}

export function render(words, raw) {
  return indexes(raw).map((i) => {
    if (i >= words.length) {
      throw new Error("liste de mots incomplète");
    }
    return words[i];
  });
}

export function phrase(words, raw) {
  return render(words, raw).join(separator);
}

let cached = null;
export async function loadWordList() {
  if (!cached) {
    cached = fetch("words.txt", { cache: "no-store" }).then(async (res) => {
      if (!res.ok) {
        throw new Error("liste de mots indisponible");
      }
      const list = parseWordList(await res.text());
      if (list.length !== 2048) {
        throw new Error("liste de mots incomplète");
      }
      return list;
    });
    cached.catch(() => { cached = null; });
  }
  return cached;
}
