/*
 * Reads a song's YAML text into a tree of plain nodes and reports what it refuses. parse_yaml runs
 * the yaml-cpp parser, whose events drive a TreeBuilder: scalars and nulls go straight to add,
 * while lists and maps wait on the open_ stack until their end event. Closing one hands it to its
 * parent in the same way as a scalar, and the outermost node becomes the root. Parser exceptions
 * are turned into diagnostics here and don't reach the caller as exceptions.
 */
#include "yaml_tree.h"

#include <sstream>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

namespace halvenmoor::songtool {
namespace {

// Builds the tree from parser events with an explicit stack (no recursion).
class TreeBuilder final : public YAML::EventHandler {
  public:
    TreeBuilder(YamlNode& root, Diagnostics& diagnostics)
        : root_(root), diagnostics_(diagnostics) {}

    bool failed() const { return failed_; }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
        add(make(YamlNode::Kind::null, mark));
    }
    // Reports only the first alias of a document but lets parsing go on. The null node stands in
    // for the alias to keep keys and values paired: in `{a: *x, b: 1}`, b would otherwise become
    // the value of a.
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
        if (!failed_)
            diagnostics_.error(mark.line + 1, mark.column + 1,
                               "aliases (*name) are not supported in songs");
        failed_ = true;
        add(make(YamlNode::Kind::null, mark));
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t,
                  const std::string& value) override {
        YamlNode node = make(YamlNode::Kind::scalar, mark);
        node.scalar = value;
        // yaml-cpp gives an untagged scalar in quotes the tag "!" and a plain one "?", which is
        // how "5" and 5 are told apart once the quotes are gone.
        node.quoted = tag == "!";
        add(std::move(node));
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        open_.push_back({make(YamlNode::Kind::sequence, mark), {}, false});
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        open_.push_back({make(YamlNode::Kind::map, mark), {}, false});
    }
    void OnMapEnd() override { close(); }

  private:
    struct Open {
        YamlNode node;
        YamlNode key;  // maps: the key waiting for its value
        bool has_key;
    };

    static YamlNode make(YamlNode::Kind kind, const YAML::Mark& mark) {
        YamlNode node;
        node.kind = kind;
        // yaml-cpp's marks count from 0 and hold -1 when there is no position. The first line
        // therefore becomes 1, and 0 is left to mean "unknown", which add checks for.
        node.line = mark.line >= 0 ? mark.line + 1 : 0;
        node.column = mark.column >= 0 ? mark.column + 1 : 0;
        return node;
    }

    // Puts a finished node where it belongs: the root if nothing is open, the end of an open list,
    // or a map's key and value in turn. For `a: [1, 2]`, a waits as the key, 1 and 2 go into the
    // list, and the closed list arrives here as a's value.
    void add(YamlNode node) {
        if (open_.empty()) {
            root_ = std::move(node);
            return;
        }
        Open& top = open_.back();
        if (top.node.kind == YamlNode::Kind::sequence) {
            top.node.items.push_back(std::move(node));
        } else if (!top.has_key) {
            top.key = std::move(node);
            top.has_key = true;
        } else {
            // A null value takes its key's position when the parser gives it none.
            if (node.line == 0) {
                node.line = top.key.line;
                node.column = top.key.column;
            }
            // Entries are appended without looking for an equal key, so duplicates survive in
            // document order.
            top.node.entries.push_back({std::move(top.key), std::move(node)});
            top.key = YamlNode{};
            top.has_key = false;
        }
    }

    void close() {
        if (open_.empty()) return;
        YamlNode node = std::move(open_.back().node);
        // The pop must come before add, which takes the top of the stack as the parent; otherwise
        // the node would be added to its own emptied entry.
        open_.pop_back();
        add(std::move(node));
    }

    YamlNode& root_;
    Diagnostics& diagnostics_;
    std::vector<Open> open_;
    bool failed_ = false;
};

}  // namespace

bool parse_yaml(std::string_view text, YamlNode& root, Diagnostics& diagnostics) {
    // Clears whatever the caller's node held, so empty input gives a null root. After a failure
    // the root may still hold a full tree, as with an alias or a second document, so callers must
    // go by the return value.
    root = YamlNode{};
    std::istringstream in{std::string(text)};
    try {
        YAML::Parser parser(in);
        TreeBuilder builder(root, diagnostics);
        if (!parser.HandleNextDocument(builder)) return true;  // empty input
        if (builder.failed()) return false;
        YamlNode ignored;
        Diagnostics second_diagnostics;
        // The second document is built into throwaway objects, so it can't overwrite the root, and
        // an alias inside it adds no message of its own.
        TreeBuilder second(ignored, second_diagnostics);
        // Where the second document starts is not known before it is read; report the file.
        if (parser.HandleNextDocument(second)) {
            diagnostics.error(ignored.line, ignored.column,
                              "a song file holds one YAML document; a second one starts here");
            return false;
        }
    } catch (const YAML::DeepRecursion& e) {
        // The parser recurses about four times per level of flow nesting and gives up at a
        // depth of 2,000; its own message says only "bad file".
        diagnostics.error(e.mark.line >= 0 ? e.mark.line + 1 : 0,
                          e.mark.column >= 0 ? e.mark.column + 1 : 0,
                          "YAML: nested too deeply (lists and maps more than about 500 levels "
                          "deep)");
        return false;
    } catch (const YAML::Exception& e) {
        // DeepRecursion is itself a YAML::Exception, so this handler must stay below the one for
        // it, or deep nesting would be reported with the parser's vague message.
        diagnostics.error(e.mark.line >= 0 ? e.mark.line + 1 : 0,
                          e.mark.column >= 0 ? e.mark.column + 1 : 0, "YAML: " + e.msg);
        return false;
    }
    return true;
}

}  // namespace halvenmoor::songtool
