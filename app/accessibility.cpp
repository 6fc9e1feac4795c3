#include "app/accessibility.h"

#include "app/form1.h"
#include "app/spinedit.h"

#include <QAccessibleWidget>
#include <algorithm>

namespace morlaken {

namespace {

// A number field as a spin button: its value, its bounds, and a value that can be set.
class AccessibleSpinEdit : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit AccessibleSpinEdit(SpinEdit* field) : QAccessibleWidget(field, QAccessible::SpinBox) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.editable = true;
        return s;
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value)
            return field()->text();
        return QAccessibleWidget::text(t);
    }

    QVariant currentValue() const override { return field()->value(); }
    void setCurrentValue(const QVariant& value) override {
        const int v = std::clamp(value.toInt(), field()->minimum(), field()->maximum());
        field()->setText(QString::number(v));
    }
    QVariant maximumValue() const override { return field()->maximum(); }
    QVariant minimumValue() const override { return field()->minimum(); }
    QVariant minimumStepSize() const override { return 1; }

private:
    SpinEdit* field() const { return static_cast<SpinEdit*>(widget()); }
};

} // namespace

QAccessibleInterface* accessibleInterfaceFor(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType())
        return nullptr;
    if (className == QLatin1String("morlaken::SpinEdit"))
        return new AccessibleSpinEdit(static_cast<SpinEdit*>(object));
    if (className == QLatin1String("morlaken::TForm1"))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    return nullptr;
}

} // namespace morlaken
