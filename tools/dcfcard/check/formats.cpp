// The two output formats of dcfcard check: lines and JSON.
#include "card.hpp"
#include "check.hpp"
#include "output.hpp"

namespace dcfcard {
namespace {

// The findings (or notes) as a JSON array.
void printJsonFindings(const std::vector<Finding> &findings, std::ostream &out) {
    // An empty list comes out as "[]" on one line. Otherwise each object stands on its own line,
    // and the closing bracket is indented by two to fit the object that printCheckJson writes
    // around it.
    out << "[";
    for (std::size_t i = 0; i < findings.size(); ++i) {
        const Finding &f = findings[i];
        // The separator goes before each object, so no comma trails the last one. An empty remedy
        // becomes a bare null, not an empty string.
        out << (i == 0 ? "\n" : ",\n") << "    {\"kind\": " << jsonString(kindName(f.kind))
            << ", \"path\": " << jsonString(f.path) << ", \"text\": " << jsonString(f.text)
            << ", \"remedy\": " << (f.remedy.empty() ? "null" : jsonString(f.remedy)) << "}";
    }
    out << (findings.empty() ? "]" : "\n  ]");
}

// "kind: text; remedy: remedy", names from the card made printable.
std::string lineOf(const Finding &f) {
    // The remedy goes through printable as well, since some remedies quote file names from the
    // card, such as the rename for a split pair.
    return std::string(kindName(f.kind)) + ": " + printable(f.text) +
           (f.remedy.empty() ? "" : "; remedy: " + printable(f.remedy));
}

}  // namespace

void printCheckJson(const CheckResult &result, std::ostream &out) {
    // "clean" depends on the findings alone: a result with notes but no findings is still true.
    out << "{\n  \"root\": " << jsonString(DCF_ROOT)
        << ",\n  \"fileSystem\": " << jsonString(cardFileSystem())
        << ",\n  \"clean\": " << (result.findings.empty() ? "true" : "false")
        << ",\n  \"recordings\": " << result.recordings << ",\n  \"subFiles\": " << result.subFiles
        << ",\n  \"slotFiles\": " << result.slotFiles << ",\n  \"gpsTracks\": " << result.gpsTracks
        << ",\n  \"findings\": ";
    printJsonFindings(result.findings, out);
    out << ",\n  \"notes\": ";
    printJsonFindings(result.notes, out);
    out << "\n}\n";
}

void printCheck(const CheckResult &result, std::ostream &out, bool findingsOnly) {
    for (const Finding &f : result.findings) out << lineOf(f) << "\n";
    // This return also skips the summary, so a card without findings prints nothing at all.
    if (findingsOnly) return;
    for (const Finding &f : result.notes) out << "note: " << lineOf(f) << "\n";
    if (result.findings.empty()) {
        out << "check: clean (" << result.recordings << " recordings, " << result.subFiles
            << " sub files, " << result.slotFiles << " slot files, " << result.gpsTracks
            << " GPS tracks";
        // With two notes the line ends in "GPS tracks; 2 notes)".
        if (!result.notes.empty()) {
            out << "; " << result.notes.size() << (result.notes.size() == 1 ? " note" : " notes");
        }
        out << ")\n";
    } else {
        out << "check: " << result.findings.size()
            << (result.findings.size() == 1 ? " finding\n" : " findings\n");
    }
}

}  // namespace dcfcard
