/*
 * Turns the update feed's XML into releases and picks the one to offer to the running build.
 * parse() rejects a document without an rss root and a channel as a whole, but it keeps an item
 * with missing or bad fields, storing empty text for missing ones. The judging waits for
 * bestValidUpdate(), which filters the stored items and gives its reasons through the note
 * callback. It runs isValidVersion() on the feed's versions before compareVersions(), because the
 * comparison takes its input to be digits and dots and checks nothing itself.
 */
#include "Tavrimo/shell/Appcast.h"

#include <QString>
#include <QUrl>

#include <pugixml.hpp>

#include <algorithm>
#include <set>

namespace {

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The element's own text: its text and CDATA children joined, without the space around.
std::string textOf(const pugi::xml_node& element)
{
    // Plain text and CDATA sections are separate children in the parsed tree, so one element can
    // hold several. A missing element arrives as a null node without children and gives an empty
    // string.
    std::string text;
    for (const pugi::xml_node& child : element.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            text += child.value();
        }
    }
    return trimmed(text);
}

// The prefixes bound to the feed's namespace where the item stands.
std::set<std::string> ownPrefixes(const pugi::xml_node& item)
{
    std::set<std::string> bound;
    std::set<std::string> seen; // a nearer binding of a prefix hides a farther one
    // Walks outward from the item to the root, so the nearest declaration of a prefix is met
    // first. If the item binds "t" to another address and rss binds "t" to kNamespace, "t" is
    // already in `seen` at rss and stays out of the result.
    for (pugi::xml_node node = item; node && node.type() == pugi::node_element; node = node.parent()) {
        for (const pugi::xml_attribute& attribute : node.attributes()) {
            const std::string name = attribute.name();
            // A default namespace (plain xmlns=) has no colon and is passed over, so the feed's
            // own fields are found only under a prefix.
            if (name.rfind("xmlns:", 0) != 0) {
                continue;
            }
            const std::string prefix = name.substr(6);
            if (seen.insert(prefix).second && std::string(attribute.value()) == Appcast::kNamespace) {
                bound.insert(prefix);
            }
        }
    }
    return bound;
}

// An element that is present but empty gives an empty string; only an absent one gives no value.
// For the minimum kernel the two differ: absent means no requirement, while empty is no version
// number and rules the release out.
std::optional<std::string> ownField(const pugi::xml_node& item, const std::set<std::string>& prefixes,
                                    const std::string& name)
{
    for (const std::string& prefix : prefixes) {
        const pugi::xml_node element = item.child((prefix + ":" + name).c_str());
        if (element) {
            return textOf(element);
        }
    }
    return std::nullopt;
}

bool isHttpsPage(const std::string& link)
{
    const QUrl url(QString::fromStdString(link), QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

// The part of a version from `at` to the next dot, without leading zeros.
std::string_view numberAt(const std::string& version, size_t& at)
{
    // With `at` at 2 in "1.0.17" the part is "0" and `at` becomes 4. The last part leaves `at` at
    // the end of the string, which is how the caller's loop finishes. The result points into
    // `version` and must not outlive it.
    const size_t end = std::min(version.find('.', at), version.size());
    std::string_view part(version.data() + at, end - at);
    at = end < version.size() ? end + 1 : end;
    // One digit is left standing, so "007" becomes "7" and "000" becomes "0".
    while (part.size() > 1 && part.front() == '0') {
        part.remove_prefix(1);
    }
    return part;
}

} // namespace

std::optional<Appcast> Appcast::parse(const std::string& xml, std::string& error)
{
    pugi::xml_document document;
    const pugi::xml_parse_result result = document.load_buffer(xml.data(), xml.size());
    if (!result) {
        error = std::string("the update feed is not well-formed XML: ") + result.description() + " at byte " +
                std::to_string(result.offset);
        return std::nullopt;
    }
    const pugi::xml_node rss = document.document_element();
    if (std::string(rss.name()) != "rss") {
        error = std::string("the update feed is no RSS document: its root element is <") + rss.name() + ">";
        return std::nullopt;
    }
    const pugi::xml_node channel = rss.child("channel");
    if (!channel) {
        error = "the update feed has no channel";
        return std::nullopt;
    }
    std::vector<AppcastItem> items;
    for (const pugi::xml_node& element : channel.children("item")) {
        const auto prefixes = ownPrefixes(element);
        AppcastItem item;
        item.title = textOf(element.child("title"));
        item.pubDate = textOf(element.child("pubDate"));
        item.releaseNotes = textOf(element.child("description"));
        item.link = textOf(element.child("link"));
        item.versionString = ownField(element, prefixes, "version").value_or("");
        item.displayVersionString = ownField(element, prefixes, "shortVersionString").value_or("");
        if (item.displayVersionString.empty()) {
            item.displayVersionString = item.versionString;
        }
        item.minimumKernelVersion = ownField(element, prefixes, "minimumKernelVersion");
        items.push_back(std::move(item));
    }
    error.clear();
    return Appcast(std::move(items));
}

std::string Appcast::summary() const
{
    std::string text = std::to_string(items_.size()) + (items_.size() == 1 ? " item" : " items");
    for (size_t i = 0; i < items_.size(); ++i) {
        text += (i == 0 ? ": " : ", ") + items_[i].displayVersionString + " (" + items_[i].versionString + ")";
    }
    return text;
}

std::optional<AppcastItem> Appcast::bestValidUpdate(const Criteria& criteria, const SkipNote& note) const
{
    const auto skip = [&](const AppcastItem& item, const std::string& reason) {
        if (note) {
            note(item, reason);
        }
    };
    const AppcastItem* best = nullptr;
    for (const AppcastItem& item : items_) {
        if (!isValidVersion(item.versionString)) {
            skip(item, "its build version \"" + item.versionString + "\" is no version number");
            continue;
        }
        // Comes before the link and kernel checks, so that old releases cause no notes about them.
        if (compareVersions(item.versionString, criteria.currentVersion) <= 0) {
            continue; // this build or an older one: nothing to say
        }
        if (!isHttpsPage(item.link)) {
            skip(item, "its link is no https address: \"" + item.link + "\"");
            continue;
        }
        if (item.minimumKernelVersion) {
            if (!isValidVersion(*item.minimumKernelVersion)) {
                skip(item, "its minimum kernel version \"" + *item.minimumKernelVersion + "\" is no version number");
                continue;
            }
            if (compareVersions(criteria.runningKernelVersion, *item.minimumKernelVersion) < 0) {
                skip(item, "it needs Linux " + *item.minimumKernelVersion + " or later, and this system runs " +
                               criteria.runningKernelVersion);
                continue;
            }
        }
        // Strictly greater: of two items with the same build, the first in the feed wins.
        if (!best || compareVersions(item.versionString, best->versionString) > 0) {
            best = &item;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    // Testing the best alone is enough, since no other candidate is higher. With build 3 skipped,
    // a best of 3 gives no update and a best of 4 is offered. A skipped version that is no version
    // number is disregarded.
    if (criteria.skippedVersion && isValidVersion(*criteria.skippedVersion) &&
        compareVersions(best->versionString, *criteria.skippedVersion) <= 0) {
        skip(*best, "the user skipped version " + *criteria.skippedVersion);
        return std::nullopt;
    }
    return *best;
}

bool Appcast::isValidVersion(const std::string& version)
{
    if (version.empty() || version.front() == '.' || version.back() == '.') {
        return false;
    }
    for (size_t i = 0; i < version.size(); ++i) {
        const char c = version[i];
        if (c == '.') {
            if (version[i + 1] == '.') { // the last character is no dot
                return false;
            }
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

int Appcast::compareVersions(const std::string& left, const std::string& right)
{
    size_t atLeft = 0;
    size_t atRight = 0;
    while (atLeft < left.size() || atRight < right.size()) {
        const std::string_view a = atLeft < left.size() ? numberAt(left, atLeft) : std::string_view("0");
        const std::string_view b = atRight < right.size() ? numberAt(right, atRight) : std::string_view("0");
        // Without leading zeros the number with more digits is the larger, and numbers of equal
        // length compare correctly as text. Nothing is converted, so nothing can overflow. "1.10"
        // against "1.9" comes down to "10" against "9", two digits against one, so the left is
        // newer.
        if (a.size() != b.size()) {
            return a.size() < b.size() ? -1 : 1;
        }
        if (const int order = a.compare(b); order != 0) {
            return order < 0 ? -1 : 1;
        }
    }
    return 0;
}
