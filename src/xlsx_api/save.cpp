// Package writing: entries copied, regenerated or created, and the streamed
// worksheet produced while its rows arrive.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "logger/logger.h"
#include "xlsx_api/template.h"

namespace pelk::xlsx_api {

namespace {

// Initial capacity of writeSheet's buffer, matched to the flush size used by addRows.
constexpr size_t kRowBuffer = 65536;

// Resets the owning slot instead of erasing it, so the parent keeps a null entry; the loops over
// Nodes skip nulls. A null node or one without a parent is left alone.
void removeChild(xmlNode* n) {
  if (n == nullptr || n->parent == nullptr) return;
  for (auto& c : n->parent->Nodes) {
    if (c.get() == n) {
      c.reset();
      return;
    }
  }
}

}  // namespace

Status Template::Save(common::Output& out) { return zipTo(out); }

// Drops the hyperlinks element when none of its children is live. It then removes hyperlink
// relationships whose id is no longer in Links.
void Template::checkHyperlinks(Sheet& s) {
  if (xmlNode* h = s.hyperlinks.Node) {
    bool live = std::any_of(h->Nodes.begin(), h->Nodes.end(), [](auto& c) { return c && !c->isDeleted; });
    if (!live) {
      // An element created by AddHyperlinkRaw is held in `owned` and not linked into the tree, so
      // it is only released; one from the template is also taken off its parent.
      if (!s.hyperlinks.owned) removeChild(h);
      s.hyperlinks.owned.reset();
      s.hyperlinks.Node = nullptr;
    }
  }
  for (auto it = s.SheetRels.RelsMap.begin(); it != s.SheetRels.RelsMap.end();) {
    std::string type = it->second->Attr("Type");
    // Tests whether Type ends in "/hyperlink", which is 10 characters.
    bool link = type.size() >= 10 && type.compare(type.size() - 10, 10, "/hyperlink") == 0;
    if (link && s.hyperlinks.Links.count(it->first) == 0) {
      removeChild(it->second);
      it = s.SheetRels.RelsMap.erase(it);
    } else {
      ++it;
    }
  }
}

// Writes the row breaks only when the sheet has breaks and a parsed tree. Each nonzero break gives
// one brk element, while both counts include every break.
void Template::savePageBreaks(Sheet& s) {
  if (s.pagebreaks.Breaks.empty() || !s.SheetDataFull) return;
  std::string brks;
  for (int64_t b : s.pagebreaks.Breaks) {
    if (b != 0) brks += fmt::format("<x:brk id=\"{}\" min=\"0\" max=\"16383\" man=\"1\"/>", b);
  }
  size_t n = s.pagebreaks.Breaks.size();
  auto node = bytesToXMLStruct(fmt::format(
      "<x:rowBreaks count=\"{}\" manualBreakCount=\"{}\" "
      "xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">{}</x:rowBreaks>",
      n, n, brks));
  // Drops the "x" namespace declaration after parsing.
  std::erase_if(node->Attrs, [](const xmlAttr& a) { return a.Name.Local == "x"; });
  removeChild(s.pagebreaks.Node);
  xmlNode& root = *s.SheetDataFull;
  node->parent = &root;
  s.pagebreaks.Node = node.get();
  auto drawing = std::find_if(root.Nodes.begin(), root.Nodes.end(), [](auto& c) { return c && c->Tag() == "drawing"; });
  // Placed before the drawing element, or at the end when there is none.
  root.Nodes.insert(drawing, std::move(node));
}

// When `ref` already has a link, the existing relationship gets the new target. A link matches on
// the cell itself, or when it is stored on a merged range whose first cell is `ref` ("A1:C1" for
// "A1").
void Sheet::AddHyperlinkRaw(const std::string& ref, const std::string& display, const std::string& target) {
  for (const auto& [rid, cell] : hyperlinks.Links) {
    bool hit = cell == ref;
    if (!hit && mergeCells != nullptr) {
      for (auto& m : mergeCells->Nodes) {
        if (!m) continue;
        std::string mref = m->Attr("ref");
        if (mref == cell && mref.substr(0, mref.find(':')) == ref) hit = true;
      }
    }
    if (!hit) continue;
    auto rel = SheetRels.RelsMap.find(rid);
    if (rel == SheetRels.RelsMap.end()) {
      logger::Debug(fmt::format("warning: relation for link at {} not found\n", ref));
      return;
    }
    rel->second->SetAttr("Target", target);
    return;
  }
  if (!SheetRels.Node) {
    SheetRels.Node = bytesToXMLStruct(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"></Relationships>");
  }
  auto rel = bytesToXMLStruct(
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "hyperlink\" Target=\"\" TargetMode=\"External\"/>");
  // The id comes from the relationship count: with 2 relationships, the new one is "rId3".
  std::string rid = fmt::format("rId{}", SheetRels.RelsMap.size() + 1);
  rel->SetAttr("Id", rid);
  rel->SetAttr("Target", target);
  rel->parent = SheetRels.Node.get();
  SheetRels.RelsMap[rid] = rel.get();
  SheetRels.Node->Nodes.push_back(std::move(rel));

  xmlNode* link = nullptr;
  if (hyperlinks.Node != nullptr) {
    for (auto it = hyperlinks.Node->Nodes.rbegin(); it != hyperlinks.Node->Nodes.rend(); ++it) {
      if (*it) {
        // The last existing hyperlink element is copied, and its attributes are overwritten below.
        link = copyAndAppend(**it);
        break;
      }
    }
  }
  // With no hyperlinks element yet, a new one is parsed from a literal and kept in `owned`.
  if (link == nullptr) {
    hyperlinks.owned = bytesToXMLStruct(
        "<hyperlinks><hyperlink xmlns:relationships=\"http://schemas.openxmlformats.org/officeDocument/2006/"
        "relationships\" ref=\"\" relationships:id=\"rId1\" display=\"\"></hyperlink></hyperlinks>");
    hyperlinks.Node = hyperlinks.owned.get();
    link = hyperlinks.Node->Nodes[0].get();
  }
  link->SetAttr("ref", ref);
  link->SetAttr("id", rid);
  link->SetAttr("display", display);
  hyperlinks.Links[rid] = ref;
}

// Skips sheets absent from the source package. The sheet's serialized XML is split as: text before
// the last "<sheetData>", the table from genTable, the text up to the last "</sheetData>", the
// streamed rows, then the rest.
Status Template::writeSheet(size_t p, const std::string& name) {
  if (files.count(name) == 0) return Ok();
  auto entry = zipw->Create(name, deflateLevel);
  if (!entry) {
    logger::Error(fmt::format("Error writing [ {} ] to archive:", name), {{"error", entry.error().Text()}});
    return Fail(entry.error());
  }
  common::Output& w = **entry;
  Sheet& sheet = *Wb.sheets[p];
  common::StringOutput full;
  if (sheet.SheetDataFull) {
    if (auto s = XMLStructWriter(*sheet.SheetDataFull, full); !s) std::printf("error: %s\n", s.error().Text().c_str());
  }
  std::string_view rest = full.str();
  // Returns the text before the last `mark` and consumes it from `rest`; when the mark is missing,
  // it returns nothing and leaves `rest` as it is.
  auto upTo = [&](std::string_view mark) {
    size_t at = rest.rfind(mark);
    std::string_view head = at == std::string_view::npos ? std::string_view() : rest.substr(0, at);
    rest.remove_prefix(head.size());
    return head;
  };
  std::string buf;
  buf.reserve(kRowBuffer + 4096);
  buf += kXmlHeader;
  buf += upTo("<sheetData>");
  (void)genTable(buf, p);
  buf += upTo("</sheetData>");
  // Streamed rows are numbered after the template's last row.
  int64_t lastRow = sheet.rows.empty() ? 0 : sheet.rows.back().id;
  auto links = addRows(w, p, lastRow, buf);
  if (!links) return Fail(links.error());
  if (*links) {
    size_t at = rest.rfind("</hyperlinks>");
    // addRows has already written "</sheetData>" and the hyperlinks. The skip goes past the
    // template's "</hyperlinks>" (13 characters) or, without one, past 12 characters, the length
    // of "</sheetData>".
    rest.remove_prefix(at != std::string_view::npos ? at + 13 : std::min<size_t>(12, rest.size()));
    std::string rels = fmt::format("xl/worksheets/_rels/sheet{}.xml.rels", p + 1);
    // The relationships part is created at the end only when the template has none.
    if (files.count(rels) == 0) {
      created[rels] = [this, p](const std::string& n) -> Status {
        auto e = zipw->Create(n, deflateLevel);
        if (!e) return Fail(e.error());
        if (auto s = (*e)->Write(kXmlHeader); !s) return s;
        return XMLStructWriter(*Wb.sheets[p]->SheetRels.Node, **e);
      };
    }
  }
  buf += rest;
  return w.Write(buf);
}

// Entries are written in order: ordinary entries, then the worksheet relationships, then
// sharedStrings last, after every sheet was written. calcChain is dropped. Entries in `created`
// are written after all the others, and the ZIP writer is then closed and reset.
Status Template::zipTo(common::Output& out) {
  if (!zipw) zipw = std::make_unique<common::ZipWriter>(out, deflateLevel);
  std::vector<std::string> names, rels;
  std::string strings;
  for (const auto& [name, e] : files) {
    if (name.find("calcChain.xml") != std::string::npos) continue;
    if (name.find("sharedStrings.xml") != std::string::npos) {
      strings = name;
    } else if (name.find("xl/worksheets/_rels/") != std::string::npos) {
      rels.push_back(name);
    } else {
      names.push_back(name);
    }
  }
  names.insert(names.end(), rels.begin(), rels.end());
  if (!strings.empty()) names.push_back(strings);

  for (size_t p = 0; p < Wb.sheets.size(); ++p) {
    Sheet& s = *Wb.sheets[p];
    savePageBreaks(s);
    checkHyperlinks(s);
    // Regenerators keyed by entry name; each is used only when that name exists in the source
    // package.
    modified["xl/worksheets/" + s.Name] = [this, p, name = "xl/worksheets/" + s.Name] { return writeSheet(p, name); };
    modified["xl/worksheets/_rels/" + s.Name + ".rels"] = [this, p, name = "xl/worksheets/_rels/" + s.Name + ".rels"] {
      Sheet& sh = *Wb.sheets[p];
      if (!sh.SheetRels.Node) sh.SheetRels.Node = std::make_unique<xmlNode>();
      writeXmlNodeToZip(*sh.SheetRels.Node, name);
      return Ok();
    };
  }
  if (Wb.sharedStrings) {
    modified["xl/sharedStrings.xml"] = [this]() -> Status {
      if (common::Output* w = writeToZip("xl/sharedStrings.xml")) {
        if (auto s = Wb.sharedStrings->WriteTo(*w); !s) {
          logger::Error("error write shared strings file:", {{"error", s.error().Text()}});
        }
      }
      return Ok();
    };
  }

  for (const std::string& name : names) {
    if (name == "docProps/core.xml" || name == "docProps/app.xml") {
      bool core = name == "docProps/core.xml";
      auto bytes = readFile(name);
      if (!bytes) return Fail(Error::Wrap(fmt::format("error opening [ {} ]", name), bytes.error()));
      auto w = zipw->Create(name, deflateLevel);
      if (!w) {
        logger::Error(fmt::format("Error writing [ {} ] to archive: ", name), {{"error", w.error().Text()}});
        continue;
      }
      if (auto s = (*w)->Write(core ? ReplaceMetadata(*bytes) : ReplaceCompany(*bytes)); !s) {
        logger::Error(core ? fmt::format("[{}] write error:", name) : fmt::format("[ {} ] write error: ", name),
                      {{"error", s.error().Text()}});
      }
    } else if (auto m = modified.find(name); m != modified.end()) {
      if (auto s = m->second(); !s) return s;
    } else if (const auto& e = files.at(name)) {
      if (auto s = zipw->CopyRaw(zipr, *e); !s) return s;
    }
  }

  // docProps/custom.xml is written with empty content.
  created["docProps/custom.xml"] = [this](const std::string& name) -> Status {
    auto w = zipw->Create(name, deflateLevel);
    if (!w) {
      logger::Error(fmt::format("Error writing [ {} ] to archive:", name), {{"error", w.error().Text()}});
      return Fail(w.error());
    }
    if (auto s = (*w)->Write(""); !s) {
      logger::Error(fmt::format("[{}] write error: ", name), {{"error", s.error().Text()}});
      return s;
    }
    return Ok();
  };
  for (const auto& [name, op] : created) {
    if (auto s = op(name); !s) return s;
  }
  auto s = zipw->Close();
  // Reset, so a later Save starts a new ZIP writer on its own output.
  zipw.reset();
  return s;
}

}  // namespace pelk::xlsx_api
