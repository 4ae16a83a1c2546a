/*
 * Builds the French notices for a session forced without consent, each as an ordered list of
 * display lines, one for a session that has started and one for an attempt that was refused. Both
 * wrap a given reason with the same helper. The started notice falls back to a fixed sentence when
 * there is no reason, while the refusal notice simply leaves that line out.
 */
#include "core/runtime/forced_texts.hpp"

namespace vazodizovo {

namespace {

// The prefix opens the guillemet and this closes it: with the refusal prefix, reason "test" gives
// "Motif invoqué : « test »". An empty reason counts as none, so empty quotes are never shown.
std::optional<std::string> quoted(std::string_view prefix, std::optional<std::string_view> reason) {
    if (!reason || reason->empty()) {
        return std::nullopt;
    }
    std::string out(prefix);
    out += *reason;
    out += " »";
    return out;
}

}  // namespace

std::string ForcedSessionText::who(std::string_view operatorName) {
    return std::string(operatorName) +
           " voit votre écran en ce moment. La séance n'a pas attendu votre réponse.";
}

std::optional<std::string> ForcedSessionText::why(std::optional<std::string_view> reason) {
    return quoted("Motif indiqué par cette personne : « ", reason);
}

std::vector<std::string> ForcedSessionText::lines(std::string_view operatorName,
                                                  std::optional<std::string_view> reason) {
    return {std::string(title), who(operatorName), why(reason).value_or(std::string(noReason)),
            std::string(recourse)};
}

std::string ForcedRefusalText::who(std::string_view operatorName) {
    return std::string(operatorName) +
           " a demandé à prendre la main sur ce Mac sans vous le demander.";
}

std::string ForcedRefusalText::ground(bool enrolled) {
    if (enrolled) {
        return "Vous n'avez pas autorisé cela sur ce poste : la connexion a été coupée.";
    }
    return "Ce poste n'est rattaché à aucune entreprise \u2014 personne n'a ce droit ici. La "
           "connexion a été coupée.";
}

std::optional<std::string> ForcedRefusalText::why(std::optional<std::string_view> reason) {
    return quoted("Motif invoqué : « ", reason);
}

std::vector<std::string> ForcedRefusalText::lines(std::string_view operatorName,
                                                  std::optional<std::string_view> reason,
                                                  bool enrolled) {
    // There is no fallback text here: the notice has four lines without a reason and five with
    // one, the reason going just before recourse.
    std::vector<std::string> out{std::string(title), who(operatorName), ground(enrolled)};
    if (auto line = why(reason)) {
        out.push_back(std::move(*line));
    }
    out.emplace_back(recourse);
    return out;
}

}  // namespace vazodizovo
