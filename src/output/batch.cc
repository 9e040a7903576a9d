#include "output/batch.h"

namespace output {

void Batch::Clear() {
  text_.assign("[]");
  starts_.clear();
  id_.clear();
}

void Batch::Add(const event::Event& e) {
  // The closing bracket moves behind the new element, so body() is a whole
  // array between any two calls.
  text_.pop_back();
  if (!starts_.empty()) text_.push_back(',');
  starts_.push_back(text_.size());
  event::AppendJSON(text_, e);
  text_.push_back(']');
}

void Batch::AddEncoded(std::string_view object) {
  text_.pop_back();
  if (!starts_.empty()) text_.push_back(',');
  starts_.push_back(text_.size());
  text_.append(object);
  text_.push_back(']');
}

std::string_view Batch::element(size_t i) const {
  const size_t from = starts_[i];
  const size_t to = i + 1 < starts_.size() ? starts_[i + 1] - 1 : text_.size() - 1;
  return std::string_view(text_).substr(from, to - from);
}

}  // namespace output
