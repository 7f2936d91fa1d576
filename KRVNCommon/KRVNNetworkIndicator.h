#pragma once

// Where callers report the start and the end of one network operation (KRVNCore's counter).
class KRVNNetworkIndicator {
public:
    static void Show();
    static void Hide();
};
