// The search page: its template (templates/index.html) filled in with what
// a search found.
#include <kainjow/mustache.hpp>

#include <stdexcept>
#include <string>

#include "base/percent.h"
#include "retrieval/httpapi.h"
#include "templates/index_html.h"

namespace retrieval {

namespace {

constexpr int64_t kLargeCutoff = 10485760;
constexpr int64_t kLargeCutoffMB = 10;

}  // namespace

std::string RenderPage(const PageModel& m) {
  using kainjow::mustache::data;
  static const kainjow::mustache::mustache tmpl{std::string(kIndexHTML)};
  data d;
  d.set("UID", m.UID);
  d.set("HasUID", m.UID.empty() ? data::type::bool_false : data::type::bool_true);
  // The UID inside a link is percent-encoded first; the template engine then
  // escapes every value for HTML.
  d.set("UIDPath", base::PercentEncode(m.UID));
  d.set("Size", std::to_string(m.Size));
  d.set("SizeMBText", fmt::format("{:0.2f}", static_cast<double>(m.Size) / 1048576.0));
  d.set("HasError", m.Error ? data::type::bool_true : data::type::bool_false);
  d.set("Error", m.Error ? m.Error->Message() : std::string());
  bool found = !m.UID.empty() && m.Size != 0;
  d.set("Found", found ? data::type::bool_true : data::type::bool_false);
  d.set("NotFound", !m.UID.empty() && m.Size == 0 ? data::type::bool_true : data::type::bool_false);
  d.set("IsLarge", m.Size > kLargeCutoff ? data::type::bool_true : data::type::bool_false);
  d.set("LargeCutoff", std::to_string(kLargeCutoff));
  d.set("LargeCutoffMB", std::to_string(kLargeCutoffMB));
  kainjow::mustache::mustache t = tmpl;
  std::string out = t.render(d);
  if (!t.is_valid()) throw std::runtime_error(t.error_message());
  return out;
}

}  // namespace retrieval
