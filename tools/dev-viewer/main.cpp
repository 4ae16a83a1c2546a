// ovane-dev-viewer --relay URL (--code CODE | --host HOSTID) [--operator NAME] [--seconds S]
//                  [--do ACTION]... [--script FILE] [--save-png FILE]
// Joins the code and prints "mots: w1 · w2 · w3 · w4" (and an "identité: ..." line for an
// enrolment's announcement). Then it runs the actions, in order: every --do first, then the
// lines of the script (blank lines and '#' comments skipped). An action is one of
//   pointer move|down|up X Y [buttons=left+right+middle|none]   X, Y in 0…65535 on the display
//   pointer scroll X Y DX DY
//   key down|up CODE [mods=shift+control+alt+meta]              e.g. key down KeyA mods=shift
//   clipboard TEXT…
//   quality BITRATE FPS
//   display ID
//   keyframe
//   sleep MS
//   wait-pictures N [TIMEOUT_MS]                                until N pictures were decoded
// The agent ignores input until the person has confirmed the words: start a script with
// "wait-pictures 1". It keeps decoding until --seconds have passed since the start (or the
// session closed), writes the last picture with --save-png, and prints one JSON line of
// statistics (frames, video pictures, key frames, size, delays, the agent's dropped pictures).
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tools/dev-viewer/dev_viewer.hpp"
#include "tools/dev-viewer/host_identity_line.hpp"
#include "tools/dev-viewer/viewer_actions.hpp"
#include "tools/dev-viewer/viewer_failure.hpp"

namespace {

constexpr const char* usage =
    "usage : ovane-dev-viewer --relay URL (--code CODE | --host HOSTID) [--operator NOM]\n"
    "                         [--seconds S] [--do ACTION]... [--script FICHIER] "
    "[--save-png FICHIER]\n";

constexpr const char* help =
    "Visualiseur du technicien en ligne de commande, pour les scripts, les tests et les mesures\n"
    "(la console dans le navigateur est l'outil du technicien : voir le README).\n"
    "Rejoint la séance, écrit « mots: … » (les quatre mots à lire à la personne), décode l'image,\n"
    "joue les actions dans l'ordre, puis écrit une ligne JSON de statistiques sur la sortie\n"
    "standard. Tout échec est expliqué en une ligne sur la sortie d'erreur (statut 1).\n"
    "\n"
    "  --relay URL        l'adresse des agents affichée par le relais "
    "(ws://127.0.0.1:PORT/ws/agent)\n"
    "  --code CODE        le code à six chiffres que la personne lit\n"
    "  --host HOSTID      à la place du code : un poste rattaché qui attend\n"
    "  --operator NOM     le nom annoncé à la personne (Technicien)\n"
    "  --seconds S        durée de la séance, en secondes (10)\n"
    "  --do ACTION        une action (répétable), avant celles du script\n"
    "  --script FICHIER   une action par ligne (lignes vides et commentaires « # » ignorés)\n"
    "  --save-png FICHIER la dernière image décodée, en PNG, à la fin\n"
    "  --help             cette aide\n"
    "\n"
    "Actions (X, Y de 0 à 65535 sur l'écran partagé) :\n"
    "  pointer move|down|up X Y [buttons=left+right+middle|none]\n"
    "  pointer scroll X Y DX DY\n"
    "  key down|up CODE [mods=shift+control+alt+meta]   CODE : KeyA, Enter, ShiftLeft…\n"
    "  clipboard TEXTE…\n"
    "  quality DÉBIT IMAGES_PAR_SECONDE\n"
    "  display ID\n"
    "  keyframe\n"
    "  sleep MS\n"
    "  wait-pictures N [DÉLAI_MS]   attend N images décodées (l'agent ignore les actions tant\n"
    "                               que la personne n'a pas confirmé les mots)\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace vazodizovo::dev;
    ViewerOptions options;
    double seconds = 10;
    std::string savePath;
    std::vector<ViewerAction> actions;
    try {
        std::string scriptPath;
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                std::cout << usage << "\n" << help;
                return 0;
            }
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) {
                    throw std::invalid_argument(arg + " attend une valeur");
                }
                return argv[++i];
            };
            if (arg == "--relay") {
                options.relayUrl = value();
            } else if (arg == "--code") {
                options.code = value();
            } else if (arg == "--host") {
                options.host = value();
            } else if (arg == "--operator") {
                options.operatorName = value();
            } else if (arg == "--seconds") {
                auto text = value();
                try {
                    seconds = std::stod(text);
                } catch (const std::exception&) {
                    throw std::invalid_argument("--seconds attend un nombre : " + text);
                }
            } else if (arg == "--do") {
                actions.push_back(parseViewerAction(value()));
            } else if (arg == "--script") {
                scriptPath = value();
            } else if (arg == "--save-png") {
                savePath = value();
            } else {
                throw std::invalid_argument("option inconnue : " + arg);
            }
        }
        if (options.relayUrl.empty() || (options.code.empty() && options.host.empty())) {
            throw std::invalid_argument("--relay et --code (ou --host) sont requis");
        }
        if (auto problem = optionsProblem(options); !problem.empty()) {
            throw std::invalid_argument(problem);
        }
        if (!(seconds > 0)) {
            throw std::invalid_argument("--seconds attend une durée positive");
        }
        if (!scriptPath.empty()) {
            std::ifstream script(scriptPath);
            if (!script) {
                throw std::invalid_argument("script illisible : " + scriptPath);
            }
            auto lines = parseViewerScript(script);
            actions.insert(actions.end(), lines.begin(), lines.end());
        }
    } catch (const std::exception& e) {
        std::cerr << "ovane-dev-viewer: " << e.what() << "\n"
                  << usage << "(ovane-dev-viewer --help pour l'aide)\n";
        return 2;
    }
    auto viewer = std::make_shared<DevViewer>(options);
    viewer->setOnSecureFrame(printHostIdentity);
    viewer->start();
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds));
    auto words = viewer->waitForWords(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    int status = words ? 0 : 1;
    if (words) {
        std::cout << "mots: " << *words << std::endl;
        for (const auto& action : actions) {
            try {
                if (!viewer->run(action)) {
                    std::cerr << "ovane-dev-viewer: délai dépassé : " << action.text << "\n";
                    status = 1;
                    break;
                }
            } catch (const std::exception& e) {
                std::cerr << "ovane-dev-viewer: " << action.text << " : " << e.what() << "\n";
                status = 1;
                break;
            }
        }
    }
    while (!viewer->isClosed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!savePath.empty()) {
        try {
            viewer->saveLastPicture(savePath);
        } catch (const std::exception& e) {
            std::cerr << "ovane-dev-viewer: " << e.what() << "\n";
            status = 1;
        }
    }
    auto stats = viewer->stats();
    std::cout << stats.json() << std::endl;
    viewer->close();
    if (auto reason = failureReason(stats, words.has_value(), options)) {
        std::cerr << "ovane-dev-viewer: " << *reason << "\n";
        status = 1;
    }
    return status;
}
