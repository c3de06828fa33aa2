#pragma once

class QWidget;

namespace testsupport {

// Queues a click the way a platform plugin does, so that it meets the same filtering real input
// does (QTest::mouseClick delivers at once and would slip past a wait that defers input).
void queueClick(QWidget* widget);

} // namespace testsupport
