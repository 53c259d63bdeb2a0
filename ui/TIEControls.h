// Small stand-ins for the window toolkit's panel, status bar and control anchoring.
#pragma once
#include <QFrame>
#include <QLabel>
#include <QRect>
#include <QWidget>
#include <vector>

// Edges a control keeps at a fixed distance from its parent's edges.
enum TAnchorKind : int { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
using TAnchors = int;
// Docking to an edge of the parent, across its whole width.
enum class TAlign { alNone, alTop, alBottom };

class TPanel : public QFrame {
  Q_OBJECT
public:
  explicit TPanel(QWidget* Parent = nullptr, bool Bevel = true);
};

class TStatusBar : public QWidget {
  Q_OBJECT
public:
  explicit TStatusBar(QWidget* Parent = nullptr);
  void SetPanelWidths(const std::vector<int>& Widths);
  int PanelCount() const { return static_cast<int>(fPanels.size()); }
  int PanelWidth(int i) const;
  QString PanelText(int i) const;
  void SetPanelText(int i, const QString& Text);

protected:
  void resizeEvent(QResizeEvent* e) override;

private:
  void LayoutPanels();
  std::vector<QLabel*> fPanels;
  std::vector<int> fWidths;
};

// Keeps controls where their anchors and alignment say when their parents are resized.
// Positions are given as designed, relative to the parent's designed client size.
class TIEAnchorer : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;
  // Parent's designed client size (before any control of it is placed).
  void SetDesignSize(QWidget* Parent, QSize Size);
  void Place(QWidget* Control, QRect Designed, TAnchors Anchors = akLeft | akTop,
             TAlign Align = TAlign::alNone);
  TAnchors AnchorsOf(const QWidget* Control) const;
  void Apply(QWidget* Parent);

protected:
  bool eventFilter(QObject* o, QEvent* e) override;

private:
  struct TItem {
    QWidget* Control;
    QRect Designed;
    TAnchors Anchors;
    TAlign Align;
  };
  std::vector<TItem> fItems;
  std::vector<std::pair<QWidget*, QSize>> fDesign;
  QSize DesignOf(QWidget* Parent) const;
};
