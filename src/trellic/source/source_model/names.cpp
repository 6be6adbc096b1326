// Lambdas (with their own text), names and attribute references (with the full
// names they use).
#include "trellic/source/kinds.h"
#include "trellic/source/source_model/index.h"
#include "trellic/submodules.h"

namespace trellic::source {

// ---------------------------------------------------------------- SourceLambda

void LambdaInfo::save_fields(py::dict &state) const {
    ContainerInfo::save_fields(state);
    // An unset text is left out of the dict altogether, so a saved state tells "not read yet" (no
    // key) apart from an empty string.
    if (source) state["source"] = *source;
    if (body_source) state["body_source"] = *body_source;
}

bool LambdaInfo::load_field(const std::string &field_name, py::handle value) {
    // Only the two text fields are handled here; any other name goes to the container's loader,
    // whose result is passed on unchanged.
    if (field_name != "source" && field_name != "body_source") return ContainerInfo::load_field(field_name, value);
    // The type is tested before the assignment, so a bad value raises ValueError and leaves the
    // field as it was.
    if (!py::isinstance<py::str>(value)) throw py::value_error("stored " + field_name + " is not text");
    (field_name == "source" ? source : body_source) = value.cast<std::string>();
    return true;
}

// The cast is unchecked: the caller must pass a LambdaInfo. Two unset texts compare equal, but an
// unset one differs from an empty one.
bool LambdaInfo::same_fields(const BaseInfo &other) const {
    const auto &o = static_cast<const LambdaInfo &>(other);
    return ContainerInfo::same_fields(other) && source == o.source && body_source == o.body_source;
}

LambdaInfo &SourceLambda::lambda_info() const {
    auto *record = dynamic_cast<LambdaInfo *>(info.get());
    check(record != nullptr);
    return *record;
}

void SourceLambda::analyse() {
    AstSymbol::analyse();
    // Order matters: the body text is cut out of the source text stored by this call.
    read_source();
    read_body_source();
}

void SourceLambda::read_source() {
    LambdaInfo &record = lambda_info();
    py::object end = node_field_or_none(node, TRELLIC_FIELD("end_lineno"));
    long first = record.line();
    // Without an end_lineno the lambda is taken to end on its first line. The module's file_lines
    // must already be filled, as they are dereferenced untested.
    record.source = lambda_source(*module_ptr()->info->file_lines, first, end.is_none() ? first : end.cast<long>());
}

void SourceLambda::read_body_source() {
    LambdaInfo &record = lambda_info();
    // Reachable when Python calls read_body_source before read_source.
    if (!record.source) raise_unset("source");
    record.body_source = lambda_body(*record.source);
}

// ---------------------------------------------------------------- SourceName

void SourceName::post_init() {
    AstSymbol::post_init();
    name = py::str(node_field(node, TRELLIC_FIELD("id"))).cast<std::string>();
}

// ---------------------------------------------------------------- SourceAttribute

void SourceAttribute::post_init() {
    AstSymbol::post_init();
    attr = py::str(node_field(node, TRELLIC_FIELD("attr"))).cast<std::string>();
    // The child must exist before the next line, which builds the dotted name from it: for a.b.c
    // the child is a.b, and appending "c" gives the full name. A child without the named kind
    // leaves the name empty.
    object_symbol = make_child(node_field(node, TRELLIC_FIELD("value")), self());
    name = object_symbol && object_symbol->has(kNamed) ? name_of(object_symbol) + "." + attr : std::string();
}

void SourceAttribute::resolve_references() {
    SourceContainer::resolve_references();
    const std::string &dotted = name_text();
    // Attributes with no dotted name, or inside a function, record nothing.
    if (dotted.empty() || in_function()) return;
    std::vector<std::string> parts = split_dotted(dotted);
    std::shared_ptr<SourceModule> owner = module_ptr();
    // The first name: a name of the file's top level, else another parsed module.
    KeyPtr found = owner->key ? owner->key->lookup(parts.front()) : nullptr;
    if (!found) {
        py::object registered = owner->manager.attr("key_by_name")(parts.front());
        if (!registered.is_none()) found = registered.cast<KeyPtr>();
    }
    if (!found) return;
    // The first part is replaced by the key's original name. If np resolves to numpy,
    // np.linalg.norm adds numpy.linalg and then numpy.linalg.norm; the bare numpy is not added
    // here.
    std::string used = found->original;
    for (size_t i = 1; i < parts.size(); ++i) {
        used += "." + parts[i];
        owner->add_used_name(used);
    }
}

// ---------------------------------------------------------------- Python side

void define_names(py::module_ &m) {
    py::object lambda = bind_kind<SourceLambda, AstSymbol>(m, "SourceLambda", {"Lambda"}, [](auto &cls) {
        cls.def("read_source", &SourceLambda::read_source).def("read_body_source", &SourceLambda::read_body_source);
    });
    bind_info<LambdaInfo, ContainerInfo>(lambda, [](auto &cls) {
        // The getter and setter outlive this helper, so they capture the member pointer and name
        // by value; field_name must therefore be a string literal or equally long-lived.
        auto text_field = [&cls](const char *field_name, std::optional<std::string> LambdaInfo::*member) {
            cls.def_property(
                field_name,
                [member, field_name](const LambdaInfo &self) {
                    // Reading an unset text from Python raises instead of returning None.
                    if (!(self.*member)) raise_unset(field_name);
                    return *(self.*member);
                },
                [member](LambdaInfo &self, std::string value) { self.*member = std::move(value); });
        };
        text_field("source", &LambdaInfo::source);
        text_field("body_source", &LambdaInfo::body_source);
    });

    bind_kind<SourceName, ExpressionSymbol>(m, "SourceName", {"Name"}, [](auto &) {});
    bind_kind<SourceAttribute, ExpressionSymbol>(m, "SourceAttribute", {"Attribute"}, [](auto &cls) {
        cls.def_readonly("object_symbol", &SourceAttribute::object_symbol)
            .def_readonly("attr", &SourceAttribute::attr);
    });
}

}  // namespace trellic::source
