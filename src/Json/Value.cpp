#include "Zarn/Json/Strict.hpp"

#include <utility>

namespace Zarn::Json::Strict {

const Value* Value::find(std::string_view key) const {
    const Object* object = if_object();
    if (object == nullptr) {
        return nullptr;
    }
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
    return const_cast<Value*>(std::as_const(*this).find(key));
}

} // namespace Zarn::Json::Strict
