#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace platform {

// An event-driven XML reader over expat. Namespaces are processed: element and attribute
// names reach the delegate as local names, with the element's namespace URI apart.
// The delegate may be replaced from inside a callback; the next event goes to the new
// one. Documents nest at most kMaxDepth elements deep; deeper ones fail.
// No external entity is ever loaded.
class XMLParser {
public:
    using Attributes = std::map<std::string, std::string>;

    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void didStartElement(XMLParser& parser, const std::string& elementName,
                                     const std::string& namespaceURI, const Attributes& attributes)
        {
            (void)parser;
            (void)elementName;
            (void)namespaceURI;
            (void)attributes;
        }
        // A piece of an element's text; one text may arrive in several pieces.
        virtual void foundCharacters(XMLParser& parser, const std::string& text)
        {
            (void)parser;
            (void)text;
        }
        virtual void didEndElement(XMLParser& parser, const std::string& elementName, const std::string& namespaceURI)
        {
            (void)parser;
            (void)elementName;
            (void)namespaceURI;
        }
    };

    static constexpr size_t kMaxDepth = 256;

    explicit XMLParser(std::string data);
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    void setDelegate(Delegate* delegate) { delegate_ = delegate; }
    Delegate* delegate() const { return delegate_; }

    // Reads the whole document, calling the delegate; true when it was read to its end
    // without an error and without being aborted.
    bool parse();
    // Stops the parse after the current callback; parse() then answers false.
    void abortParsing();
    bool aborted() const { return aborted_; }
    // Why the last parse failed ("" after success).
    const std::string& errorDescription() const { return error_; }

private:
    static void onStart(void* user, const char* name, const char** attributes);
    static void onEnd(void* user, const char* name);
    static void onText(void* user, const char* text, int length);

    std::string data_;
    Delegate* delegate_ = nullptr;
    void* parser_ = nullptr; // XML_Parser while parsing
    size_t depth_ = 0;
    bool aborted_ = false;
    std::string error_;
};

} // namespace platform
