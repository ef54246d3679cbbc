// The PDF writer: A4 pages drawn with cairo, the text laid out and shaped
// by pango in a serif font that fontconfig finds with Cyrillic letters; the
// fonts are embedded by cairo. Lines flow onto a new page when one is full.
#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <memory>
#include <optional>

#include "letters/letter_files.h"

namespace ardimon {
namespace {

constexpr double kPointsPerMm = 72.0 / 25.4;
constexpr double kPageWidth = 210 * kPointsPerMm;
constexpr double kPageHeight = 297 * kPointsPerMm;
constexpr double kLeft = 30 * kPointsPerMm;
constexpr double kRight = 15 * kPointsPerMm;
constexpr double kTop = 20 * kPointsPerMm;
constexpr double kBottom = 20 * kPointsPerMm;
constexpr double kTextWidth = kPageWidth - kLeft - kRight;
constexpr double kRightBlockOffset = 90 * kPointsPerMm;  // as the DOCX: 9 cm in
constexpr double kFontSize = 12;
constexpr double kParagraphGap = 6;
constexpr double kFirstLineIndent = 12.5 * kPointsPerMm;

struct CairoSurfaceFree {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoFree {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
struct FontDescriptionFree {
  void operator()(PangoFontDescription* font) const { pango_font_description_free(font); }
};
struct LayoutIterFree {
  void operator()(PangoLayoutIter* iter) const { pango_layout_iter_free(iter); }
};
struct FcPatternFree {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using FcPatternHandle = std::unique_ptr<FcPattern, FcPatternFree>;

// The family of a serif font with Russian letters, as fontconfig matches it.
std::optional<std::string> cyrillic_serif_family() {
  FcPatternHandle wanted(FcPatternCreate());
  if (!wanted) return std::nullopt;
  for (const char* family : {"Liberation Serif", "DejaVu Serif", "serif"}) {
    FcPatternAddString(wanted.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  }
  FcPatternAddString(wanted.get(), FC_LANG, reinterpret_cast<const FcChar8*>("ru"));
  FcConfigSubstitute(nullptr, wanted.get(), FcMatchPattern);
  FcDefaultSubstitute(wanted.get());
  FcResult result = FcResultNoMatch;
  FcPatternHandle found(FcFontMatch(nullptr, wanted.get(), &result));
  if (!found || result != FcResultMatch) return std::nullopt;
  FcCharSet* characters = nullptr;
  FcChar8* family = nullptr;
  if (FcPatternGetCharSet(found.get(), FC_CHARSET, 0, &characters) != FcResultMatch ||
      FcPatternGetString(found.get(), FC_FAMILY, 0, &family) != FcResultMatch) {
    return std::nullopt;
  }
  for (FcChar32 letter : {0x0416u, 0x0451u, 0x044Fu, 0x00ABu, 0x2116u}) {  // Ж ё я « №
    if (!FcCharSetHasChar(characters, letter)) return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(family));
}

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

enum class Placement { right_block, centred_bold, paragraph, left, right };

// Draws pages top to bottom, one block of text after another.
class PageWriter {
 public:
  PageWriter(cairo_t* cr, const std::string& family) : cr_(cr) {
    font_.reset(pango_font_description_new());
    pango_font_description_set_family(font_.get(), family.c_str());
    pango_font_description_set_absolute_size(font_.get(), kFontSize * PANGO_SCALE);
  }

  void gap(double points) { y_ += points; }

  void block(const std::string& text, Placement placement) {
    std::unique_ptr<PangoLayout, GObjectUnref> layout(pango_cairo_create_layout(cr_));
    std::unique_ptr<PangoFontDescription, FontDescriptionFree> font(
        pango_font_description_copy(font_.get()));
    double x = kLeft;
    double width = kTextWidth;
    switch (placement) {
      case Placement::right_block:
        x += kRightBlockOffset;
        width -= kRightBlockOffset;
        break;
      case Placement::centred_bold:
        pango_font_description_set_weight(font.get(), PANGO_WEIGHT_BOLD);
        pango_layout_set_alignment(layout.get(), PANGO_ALIGN_CENTER);
        break;
      case Placement::paragraph:
        pango_layout_set_justify(layout.get(), true);
        pango_layout_set_indent(layout.get(), static_cast<int>(kFirstLineIndent * PANGO_SCALE));
        break;
      case Placement::right:
        pango_layout_set_alignment(layout.get(), PANGO_ALIGN_RIGHT);
        break;
      case Placement::left:
        break;
    }
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    // Plain text, never markup: what the person typed is drawn as typed,
    // and a word broken at the line's end gets no hyphen it did not have.
    pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(false));
    pango_layout_set_attributes(layout.get(), attributes);
    pango_attr_list_unref(attributes);
    draw_lines(layout.get(), x);
  }

 private:
  void draw_lines(PangoLayout* layout, double x) {
    std::unique_ptr<PangoLayoutIter, LayoutIterFree> iter(pango_layout_get_iter(layout));
    do {
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(iter.get(), nullptr, &logical);
      const double height = static_cast<double>(logical.height) / PANGO_SCALE;
      if (y_ + height > kPageHeight - kBottom && y_ > kTop) {
        cairo_show_page(cr_);
        y_ = kTop;
      }
      const double baseline =
          static_cast<double>(pango_layout_iter_get_baseline(iter.get()) - logical.y) / PANGO_SCALE;
      cairo_move_to(cr_, x + static_cast<double>(logical.x) / PANGO_SCALE, y_ + baseline);
      pango_cairo_show_layout_line(cr_, pango_layout_iter_get_line_readonly(iter.get()));
      y_ += height;
    } while (pango_layout_iter_next_line(iter.get()));
  }

  cairo_t* cr_;
  std::unique_ptr<PangoFontDescription, FontDescriptionFree> font_;
  double y_ = kTop;
};

}  // namespace

std::expected<std::string, std::string> letter_pdf_bytes(const Letter& letter) {
  auto family = cyrillic_serif_family();
  if (!family) {
    return std::unexpected(
        "pdf: no serif font with Cyrillic letters (fonts-liberation2 or fonts-dejavu-core)");
  }
  std::string bytes;
  std::unique_ptr<cairo_surface_t, CairoSurfaceFree> surface(
      cairo_pdf_surface_create_for_stream(append_bytes, &bytes, kPageWidth, kPageHeight));
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, letter.heading.c_str());
  {
    std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(surface.get()));
    cairo_set_source_rgb(cr.get(), 0, 0, 0);
    PageWriter pages(cr.get(), *family);
    for (const std::string& line : letter.addressee) pages.block(line, Placement::right_block);
    pages.gap(kFontSize);  // as the DOCX: a blank line between «Кому» and «От кого»
    for (const std::string& line : letter.applicant) pages.block(line, Placement::right_block);
    pages.gap(3 * kFontSize);
    pages.block(letter.heading, Placement::centred_bold);
    pages.gap(kFontSize);
    for (const std::string& text : letter.paragraphs) {
      pages.block(text, Placement::paragraph);
      pages.gap(kParagraphGap);
    }
    pages.gap(2 * kFontSize);
    pages.block(letter.date, Placement::left);
    pages.gap(kParagraphGap);
    pages.block("____________________ / " + letter.signer, Placement::right);
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
      return std::unexpected(std::string("pdf: ") + cairo_status_to_string(cairo_status(cr.get())));
    }
  }
  cairo_surface_finish(surface.get());
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(std::string("pdf: ") +
                           cairo_status_to_string(cairo_surface_status(surface.get())));
  }
  return bytes;
}

}  // namespace ardimon
