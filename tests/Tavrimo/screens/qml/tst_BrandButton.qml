import QtQuick
import QtTest
import Tavrimo

// The filled button keeps its title (and symbol) in the middle at any width, and cuts a
// title that does not fit instead of running over its edges.
TestCase {
    id: testCase
    name: "BrandButton"
    when: windowShown
    width: 400
    height: 100

    Component {
        id: buttonComponent
        BrandButton {}
    }

    function test_contentIsCentred_data() {
        return [
            { tag: "wide, text", width: 320, symbol: "", text: "Start Mirroring" },
            { tag: "wide, symbol and text", width: 320, symbol: "arrow.clockwise", text: "Retry" },
            { tag: "narrow, cut text", width: 60, symbol: "", text: "Start Mirroring on the Living Room TV" },
        ]
    }
    function test_contentIsCentred(data) {
        const button = createTemporaryObject(buttonComponent, testCase.parent,
                                             { width: data.width, text: data.text, symbol: data.symbol })
        waitForRendering(button)
        const box = drawnBox(button, button.contentItem)
        verify(box.right > box.left, "something is drawn")
        const left = box.left
        const right = button.width - box.right
        verify(Math.abs(left - right) <= 1, "left " + left + ", right " + right)
        verify(left >= button.leftPadding - 1, "inside the padding: " + left)
    }

    // The extent, in the button, of the visible items without children under the item.
    function drawnBox(button, item) {
        let box = { left: Infinity, right: -Infinity }
        for (let i = 0; i < item.children.length; ++i) {
            const child = item.children[i]
            if (!child.visible)
                continue
            if (child.children.length === 0) {
                const x = child.mapToItem(button, 0, 0).x
                box.left = Math.min(box.left, x)
                box.right = Math.max(box.right, x + child.width)
            } else {
                const inner = drawnBox(button, child)
                box.left = Math.min(box.left, inner.left)
                box.right = Math.max(box.right, inner.right)
            }
        }
        return box
    }
}
