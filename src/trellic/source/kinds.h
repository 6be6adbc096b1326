// The symbol kinds of the source model's syntax constructs.
//
// A kind is a C++ class derived from AstSymbol (or SourceBlock, or
// SourceContainer + KeyedMarker), with a static `kTypeName`, bound in its own part
// of the `source_model` module with `bind_kind` (which registers it for the kind
// map in binding order) and, where it has them, its own nested `Info` and `Key`
// classes (`bind_info`, `bind_key`, with matching `record_name()`s).
#pragma once

#include "trellic/source/source_model.h"

namespace trellic::source {

struct FunctionInfo : BlockInfo {
    using BlockInfo::BlockInfo;
    const char *record_name() const override { return "SourceFunction.Info"; }
};
struct FunctionKey : BlockKey {
    const char *record_name() const override { return "SourceFunction.Key"; }
};

// A `def` statement.
class SourceFunction : public SourceBlock {
   public:
    static constexpr const char *kTypeName = "Function";
    static constexpr const char *kKeyword = "def";
    unsigned traits() const override { return kKeyed | kAst | kNamed | kFunction; }
    const char *type_name() const override { return kTypeName; }
    const char *keyword() const override { return kKeyword; }
    InfoPtr new_info(LinesPtr lines) const override { return std::make_shared<FunctionInfo>(std::move(lines)); }
    KeyPtr new_key() const override { return std::make_shared<FunctionKey>(); }
    void collect_child_nodes() override;
    void build_key() override;
    void attach_key() override {}
};

struct ClassInfo : BlockInfo {
    using BlockInfo::BlockInfo;
    const char *record_name() const override { return "SourceClass.Info"; }
};
struct ClassKey : BlockKey {
    const char *record_name() const override { return "SourceClass.Key"; }
};

// A `class` statement.
class SourceClass : public SourceBlock {
   public:
    static constexpr const char *kTypeName = "Class";
    static constexpr const char *kKeyword = "class";
    unsigned traits() const override { return kKeyed | kAst | kNamed | kClass; }
    const char *type_name() const override { return kTypeName; }
    const char *keyword() const override { return kKeyword; }
    InfoPtr new_info(LinesPtr lines) const override { return std::make_shared<ClassInfo>(std::move(lines)); }
    KeyPtr new_key() const override { return std::make_shared<ClassKey>(); }
    void collect_child_nodes() override;
};

// A literal.
class SourceConstant : public AstSymbol {
   public:
    static constexpr const char *kTypeName = "Constant";
    unsigned traits() const override { return kAst | kConstant; }
    const char *type_name() const override { return kTypeName; }
    void post_init() override;
    py::object value;
};

}  // namespace trellic::source
