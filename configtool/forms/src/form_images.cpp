/*
 * Draws the main window's three pictures with QPainter onto square, transparent pixmaps made by
 * canvas. The shield is a path that clips four coloured quarters and is then stroked as an
 * outline. The check mark is a polyline on a filled circle, and the exclamation mark is a line and
 * a dot on a filled triangle. Each function paints and returns its own pixmap, and nothing is
 * shared between them.
 */
#include "form_images.h"

#include <QPainter>
#include <QPainterPath>

namespace lustravene::images {

namespace {

// A new QPixmap holds undefined data, so it is filled with transparency to keep everything outside
// the drawn shape see-through.
QPixmap canvas(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

} // namespace

QPixmap Shield() {
    QPixmap pixmap = canvas(32);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath outline;
    outline.moveTo(16, 2);
    outline.lineTo(29, 6);
    outline.cubicTo(29, 18, 24, 26, 16, 30);
    outline.cubicTo(8, 26, 3, 18, 3, 6);
    outline.closeSubpath();
    // Four quarters in two colours, as the platform's elevation shield has them.
    p.setClipPath(outline);
    const QColor blue(0x1F, 0x5F, 0xC8), gold(0xF2, 0xB8, 0x1D);
    p.fillRect(0, 0, 16, 16, blue);
    p.fillRect(16, 0, 16, 16, gold);
    p.fillRect(0, 16, 16, 16, gold);
    p.fillRect(16, 16, 16, 16, blue);
    // The clip is dropped before stroking, or the half of the 1.5-pixel pen that lies outside the
    // path would be cut off.
    p.setClipping(false);
    p.setPen(QPen(QColor(0x20, 0x30, 0x50), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(outline);
    return pixmap;
}

QPixmap OkSymbol() {
    QPixmap pixmap = canvas(48);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x00, 0x9E, 0xFF));
    p.drawEllipse(QRectF(2, 2, 44, 44));
    p.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(13, 25), QPointF(21, 33), QPointF(35, 16)}));
    return pixmap;
}

QPixmap WarningSign() {
    QPixmap pixmap = canvas(48);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0xFF, 0x6A, 0x3B), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(0xFF, 0x6A, 0x3B));
    p.drawPolygon(QPolygonF({QPointF(24, 4), QPointF(45, 43), QPointF(3, 43)}));
    p.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(24, 17), QPointF(24, 30));
    p.drawPoint(QPointF(24, 37));
    return pixmap;
}

} // namespace lustravene::images
