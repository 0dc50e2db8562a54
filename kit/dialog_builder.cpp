// Skin layouts: a Window element with its fonts, then one tree of controls.
#include <tinyxml2.h>

#include <cstdlib>

#include "kit/paint_manager.h"
#include "platform/debug.h"

namespace kit {

namespace {

std::unique_ptr<CControlUI> makeControl(const std::string& element) {
  if (element == "Control") return std::make_unique<CControlUI>();
  if (element == "Label") return std::make_unique<CLabelUI>();
  if (element == "GifAnim") return std::make_unique<CGifAnimUI>();
  if (element == "VerticalLayout") return std::make_unique<CVerticalLayoutUI>();
  return nullptr;
}

// Builds one element and, for a layout, everything below it by calling itself. An unknown element
// gives null and takes its whole subtree with it, while an unknown attribute is only logged and
// the control stays.
std::unique_ptr<CControlUI> build(const tinyxml2::XMLElement& element) {
  std::unique_ptr<CControlUI> control = makeControl(element.Name());
  if (!control) {
    debugLine("kit: skin element %s is not known; left out\n", element.Name());
    return nullptr;
  }
  for (const tinyxml2::XMLAttribute* a = element.FirstAttribute(); a; a = a->Next()) {
    if (!control->SetAttribute(a->Name(), a->Value())) {
      debugLine("kit: attribute %s=\"%s\" of %s is not used\n", a->Name(), a->Value(), element.Name());
    }
  }
  // Only a vertical layout has its child elements read; those inside any other control are passed
  // over without a log line. A child that could not be built is skipped, so its siblings still
  // load in order.
  if (auto* layout = dynamic_cast<CVerticalLayoutUI*>(control.get())) {
    for (const tinyxml2::XMLElement* child = element.FirstChildElement(); child; child = child->NextSiblingElement()) {
      if (auto built = build(*child)) layout->Add(std::move(built));
    }
  }
  return control;
}

}  // namespace

std::unique_ptr<CControlUI> CDialogBuilder::Create(const std::string& xml, CPaintManagerUI& manager,
                                                   std::string* error) {
  auto fail = [error](const std::string& why) -> std::unique_ptr<CControlUI> {
    if (error) *error = why;
    return nullptr;
  };
  tinyxml2::XMLDocument document;
  if (document.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) {
    return fail(std::string("not well-formed: ") + (document.ErrorStr() ? document.ErrorStr() : ""));
  }
  const tinyxml2::XMLElement* window = document.RootElement();
  if (!window || std::string(window->Name()) != "Window") return fail("the root element is not Window");

  manager.SetTransparent(window->BoolAttribute("bktrans", false));
  if (const char* size = window->Attribute("size")) {
    char* end = nullptr;
    const int width = static_cast<int>(std::strtol(size, &end, 10));
    // strtol leaves end at the first character after the width. "400,300" stops at the comma and
    // gives 400 and 300; "400" stops at the terminating zero and gives 400 and 0.
    const int height = *end == ',' ? static_cast<int>(std::strtol(end + 1, nullptr, 10)) : 0;
    manager.SetInitSize(width, height);
  }

  std::unique_ptr<CControlUI> root;
  for (const tinyxml2::XMLElement* child = window->FirstChildElement(); child; child = child->NextSiblingElement()) {
    const std::string name = child->Name();
    // Fonts are added in document order, which fixes the index GetFont takes, and they count even
    // when they follow the root control.
    if (name == "Font") {
      FontSpec font;
      font.face = child->Attribute("name") ? child->Attribute("name") : "";
      font.size = child->IntAttribute("size", 12);
      font.bold = child->BoolAttribute("bold", false);
      manager.AddFont(font, child->BoolAttribute("default", false));
    } else if (!root) {
      root = build(*child);
    } else {
      debugLine("kit: skin holds a second root %s; left out\n", child->Name());
    }
  }
  if (!root) return fail("the skin holds no control");
  return root;
}

}  // namespace kit
