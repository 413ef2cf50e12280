import { useCallback, useEffect, useRef, useState } from 'react';
import { commands, errorText } from './bridge.js';
import { successor } from './summary.js';

// Until `status` first answers, the loop waits this long between syncs.
const FIRST_POLL_SECONDS = 5;

export function useDesk() {
  const [session, setSessionValue] = useState(null);
  const [sessionError, setSessionError] = useState(null);
  const [conversations, setConversations] = useState(null);
  const [listError, setListError] = useState(null);
  const [selected, setSelected] = useState(null);
  const [messages, setMessages] = useState(null);
  const [messagesError, setMessagesError] = useState(null);
  const [status, setStatus] = useState(null);
  const [syncedAt, setSyncedAt] = useState(null);
  const [syncing, setSyncing] = useState(false);
  const [syncError, setSyncError] = useState(null);
  const [waiting, setWaiting] = useState(0);
  const [faults, setFaults] = useState([]);
  const [publishing, setPublishing] = useState(false);
  const [published, setPublished] = useState(null);
  const [publishError, setPublishError] = useState(null);
  const [setupError, setSetupError] = useState(null);
  const [setup, setSetup] = useState('checking');

  // Read by late replies and by the loop; changing them must not redraw.
  const openId = useRef(null);
  // The open conversation as the last list holding it showed it, and the newest list.
  const openChat = useRef(null);
  const lastList = useRef(null);
  const syncBusy = useRef(false);
  const nextPollSeconds = useRef(FIRST_POLL_SECONDS);

  const loadSession = useCallback(async () => {
    try {
      const s = await commands.session();
      setSessionValue(s);
      setSessionError(null);
    } catch (err) {
      setSessionError(errorText(err));
    }
  }, []);

  const setSession = useCallback((s) => setSessionValue(s), []);

  // Opens a thread (or none) without reading its messages.
  const show = useCallback((id) => {
    openId.current = id;
    openChat.current = lastList.current?.find((c) => c.id === id) ?? null;
    setSelected(id);
    setMessages(null);
    setMessagesError(null);
  }, []);

  // Takes a list answer. When `id` is still open and missing from it, the engine has set that
  // conversation aside: the thread follows the peer's live chat, or closes. True when it moved.
  const takeList = useCallback(
    (list, id) => {
      lastList.current = list;
      setConversations(list);
      setListError(null);
      const open = list.find((c) => c.id === openId.current);
      if (open) {
        openChat.current = open;
        return false;
      }
      if (id === null || openId.current !== id) return false;
      show(successor(openChat.current, list));
      return true;
    },
    [show],
  );

  const loadMessages = useCallback(
    async (id) => {
      try {
        const list = await commands.messages(id);
        if (openId.current === id) {
          setMessages(list);
          setMessagesError(null);
        }
      } catch (err) {
        if (openId.current !== id) return;
        // The failure may mean the conversation is gone; the list tells.
        let moved = false;
        try {
          moved = takeList(await commands.conversations(), id);
        } catch (listErr) {
          setListError(errorText(listErr));
        }
        if (moved && openId.current !== null) await loadMessages(openId.current);
        else if (openId.current === id) setMessagesError(errorText(err));
      }
    },
    [takeList],
  );

  const select = useCallback(
    (id) => {
      show(id);
      if (id !== null) loadMessages(id);
    },
    [show, loadMessages],
  );

  const refresh = useCallback(async () => {
    try {
      let list = await commands.conversations();
      // An answer can predate the open conversation; only a second one missing it means it is gone.
      const id = openId.current;
      if (id !== null && !list.some((c) => c.id === id)) list = await commands.conversations();
      takeList(list, id);
    } catch (err) {
      setListError(errorText(err));
    }
    if (openId.current !== null) await loadMessages(openId.current);
    try {
      const st = await commands.status();
      nextPollSeconds.current = st.pollSeconds;
      setStatus(st);
    } catch (err) {
      setSyncError(errorText(err));
    }
  }, [takeList, loadMessages]);

  const syncNow = useCallback(async () => {
    if (syncBusy.current) return;
    syncBusy.current = true;
    setSyncing(true);
    try {
      const report = await commands.sync();
      setSyncedAt(Date.now());
      setSyncError(null);
      setWaiting(report.waiting);
      setFaults(report.faults);
    } catch (err) {
      setSyncError(errorText(err));
    }
    syncBusy.current = false;
    setSyncing(false);
    await refresh();
  }, [refresh]);

  const publish = useCallback(async () => {
    setPublishing(true);
    setPublishError(null);
    try {
      setPublished(await commands.publish());
    } catch (err) {
      setPublishError(errorText(err));
    }
    setPublishing(false);
  }, []);

  useEffect(() => {
    loadSession();
  }, [loadSession]);

  const address = session?.me?.address ?? null;
  const rpc = session?.ledger === 'rpc';

  // First-run check: is this device in the profile's own identity record?
  useEffect(() => {
    if (!address || setup !== 'checking') return undefined;
    if (!rpc) {
      setSetup('done');
      return undefined;
    }
    let live = true;
    commands.identity('').then(
      (view) => {
        if (live) setSetup(view.devices.some((d) => d.thisDevice) ? 'done' : 'needed');
      },
      () => {
        // A failed read never holds the user in the wizard.
        if (live) setSetup('done');
      },
    );
    return () => {
      live = false;
    };
  }, [address, rpc, setup]);

  // The sync loop: the next turn is timed from the end of the previous sync and its refresh.
  useEffect(() => {
    if (!address || setup !== 'done') return undefined;
    let stopped = false;
    let timer = null;
    const turn = async () => {
      await syncNow();
      if (stopped) return;
      timer = setTimeout(turn, nextPollSeconds.current * 1000);
    };
    turn();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [address, setup, syncNow]);

  const readyMe = setup === 'done' ? (session?.me ?? null) : null;
  const syncBucket = syncedAt === null ? 0 : Math.floor(syncedAt / 30000);

  return {
    session,
    sessionError,
    conversations,
    listError,
    selected,
    messages,
    messagesError,
    status,
    syncedAt,
    syncing,
    syncError,
    waiting,
    faults,
    publishing,
    published,
    publishError,
    setupError,
    setup,
    readyMe,
    syncBucket,
    publish,
    loadSession,
    setSession,
    select,
    refresh,
    syncNow,
    setSetup,
    setSetupError,
  };
}
