/*
 * Classifies a document page request by which error it returns; no request ever succeeds.
 */
#include "general/documents/documents.hpp"

#include <cmath>

#include "general/input.hpp"

namespace quorvex::general::documents {

Error page(std::span<const uint8_t> bytes, uint64_t page, double dpi) {
  const bool pdf = input::is_pdf(bytes);
  if (!input::is_document(bytes)) return Error::invalid_configuration("not a supported document");
  // Pages other than 0 are allowed only for PDF, and a NaN dpi fails isfinite, so it is rejected.
  const bool valid = bytes.size() <= input::kDocumentByteLimit && std::isfinite(dpi) && dpi >= kMinDpi &&
                     dpi <= kMaxDpi && page < kMaxPages && (pdf || page == 0);
  if (valid) return Error::feature_unavailable("documents");
  return Error::invalid_configuration("invalid document byte/DPI/page request");
}

}  // namespace quorvex::general::documents
