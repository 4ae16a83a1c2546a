// What the technician reads when a session ends or cannot start.
export function endingMessage({ code, reason, byOperator, error, paired }) {
  if (byOperator) {
    return { title: "Séance terminée", text: "Vous avez terminé la séance. La personne en est informée." };
  }
  if (error) {
    return {
      title: "Séance fermée",
      text: "Le poste a envoyé des données invalides, la séance est fermée par précaution " +
          `(${error.message || error}).`,
    };
  }
  switch (code) {
    case 4001:
      return { title: "Séance terminée", text: "La séance a été terminée depuis la console." };
    case 4002:
      return { title: "Séance terminée", text: "La personne a arrêté le partage de son écran." };
    case 4403:
      return {
        title: "Séance refusée",
        text: "La personne a refusé les mots de vérification ou arrêté avant de les confirmer. " +
            "Si les mots ne correspondaient pas, quelqu'un a pu s'interposer : demandez un nouveau code.",
      };
    case 4404:
      return { title: "Poste refusé", text: "L'identité de ce poste rattaché n'a pas été reconnue." };
    case 4408:
      return paired
          ? { title: "Séance expirée", text: "La séance a expiré avant d'aboutir." }
          : {
            title: "Code refusé",
            text: "Ce code est inconnu, expiré ou déjà utilisé. Vérifiez les six chiffres avec la personne.",
          };
    case 4400:
      return {
        title: "Séance fermée",
        text: "Le poste n'a pas compris un message de la console et a fermé la séance.",
      };
    case 4401:
      return {
        title: "Accès refusé",
        text: "Le relais demande le jeton d'opérateur affiché à son démarrage, ou celui saisi est faux.",
      };
    case 4429:
      return {
        title: "Trop d'essais",
        text: "Trop de codes erronés depuis ce poste : attendez une minute avant de réessayer.",
      };
    case 4503:
      return { title: "Relais indisponible", text: "Le relais ne peut pas servir la séance pour l'instant." };
    case 1000:
    case 1001:
      return paired
          ? { title: "Séance terminée", text: "Le poste de la personne s'est déconnecté." }
          : { title: "Séance terminée", text: "Le relais a fermé la connexion." };
    default:
      return paired
          ? { title: "Liaison perdue", text: "La liaison avec le poste a été perdue (réseau ou relais arrêté)." }
          : {
            title: "Relais injoignable",
            text: "Impossible de joindre le relais : vérifiez qu'il tourne toujours.",
          };
  }
}

// The cleaner of names received from outside: at most 64 characters kept, no control,
// formatting, bidirectional or box-drawing character, no middle dot; trimmed.
export function cleanName(raw) {
  let kept = "";
  let count = 0;
  for (const ch of String(raw)) {
    if (count >= 64) {
      break;
    }
    const c = ch.codePointAt(0);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x2500 && c <= 0x259f) ||
        (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c === 0xb7 ||
        /\p{Cf}/u.test(ch)) {
      continue;
    }
    kept += ch;
    count++;
  }
  return kept.trim();
}

export function formatBitrate(bits) {
  if (bits >= 1e6) {
    return `${(bits / 1e6).toFixed(1).replace(".", ",")} Mbit/s`;
  }
  return `${Math.round(bits / 1e3)} kbit/s`;
}

export function formatBytes(bytes) {
  if (bytes >= 1048576) {
    return `${(bytes / 1048576).toFixed(1).replace(".", ",")} Mio`;
  }
  if (bytes >= 1024) {
    return `${Math.round(bytes / 1024)} Kio`;
  }
  return `${bytes} o`;
}
