/*
 * Takes an event NOTIFY apart into path, SID, sequence number and body by looking at the headers
 * alone; the body's XML is passed on unread.
 */
#include "KRVNDLNA/upnp/PLT_EventNotification.h"

#include "KRVNDLNA/upnp/UPnPText.h"

#include <charconv>

std::unique_ptr<PLT_EventNotification> PLT_EventNotification::Parse(const UPnPHttpMessage& request,
                                                                     UPnPHttpMessage& response)
{
    const std::string* sid = request.header("SID");
    const std::string* nt = request.header("NT");
    const std::string* nts = request.header("NTS");
    if (!sid || sid->empty() || !nt || nt->empty() || !nts || nts->empty()) {
        response.setStatus(400, "Bad request");
        return nullptr;
    }
    // The response stays as it came here, so a null result alone doesn't mean that a 400 was set.
    if (!UPnPText::iequals(*nt, "upnp:event") || !UPnPText::iequals(*nts, "upnp:propchange")) return nullptr;
    auto notification = std::make_unique<PLT_EventNotification>();
    std::string path = request.target();
    if (auto parsed = path.find("://"); parsed != std::string::npos) {
        const size_t slash = path.find('/', parsed + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    notification->path_ = path.substr(0, path.find('?'));
    notification->sid_ = *sid;
    // SEQ must be digits throughout and fit 32 bits; "7x" or "-1" leaves the key at 0, as a
    // missing header does.
    if (const std::string* seq = request.header("SEQ")) {
        uint32_t key = 0;
        const auto [end, error] = std::from_chars(seq->data(), seq->data() + seq->size(), key);
        if (error == std::errc() && end == seq->data() + seq->size()) notification->eventKey_ = key;
    }
    notification->body_ = request.body();
    return notification;
}
