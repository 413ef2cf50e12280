// The chat list's one-line summaries, kept free of React so they can be checked on their own.

export function relatedChats(list, c) {
  const others = (list ?? []).filter((o) => o !== c && o.id !== c.id && o.peer === c.peer);
  return {
    older: others.find((o) => o.state === 'active' && o.renewedBy === c.id) ?? null,
    request: others.find((o) => o.state === 'request' && o.id === c.renewedBy) ?? null,
    current: others.find((o) => o.state === 'active' && !o.retired) ?? null,
  };
}

// What a row tells: its summary text, whether the chat is in trouble, whether it is a
// stranger, and whether it has ended.
export function chatSummary(c, list) {
  const request = c.state === 'request';
  const active = c.state === 'active';
  const stranger = request || !c.peerVerified;
  const ended = active && c.retired;
  const renewed = active && !ended && c.renewedBy != null;
  const undelivered = active && !ended && c.undelivered;
  const unverifiedRequest = request && !c.peerVerified;
  const unverifiedChat = active && !ended && !c.peerVerified;
  const trouble =
    unverifiedRequest || unverifiedChat || (active && !ended && (undelivered || c.stuck || c.unsent || renewed));
  const last = c.last ?? null;
  const related = relatedChats(list, c);

  let text;
  if (unverifiedRequest) text = 'Unverified request';
  else if (request) text = related.older ? 'Asks to start a new chat' : 'Asks to message you';
  else if (ended) text = c.closedByPeer ? 'Closed by the other side' : 'Ended, replaced';
  else if (undelivered) text = 'Invitation not delivered';
  else if (c.stuck) text = 'Conversation stuck';
  else if (renewed) text = related.request ? 'Sent a new request' : 'May have started a new chat';
  else if (c.unsent) text = 'A message was not sent';
  else if (last && last.closure)
    text = last.outgoing || last.closed > 0 ? 'Replaces an earlier chat' : 'Closure notice, not confirmed';
  else if (last) text = last.outgoing ? `You: ${last.text}` : last.text;
  else if (c.inviting) text = 'Invitation waits to post';
  else if (c.startedHere && !c.answered) text = 'No answer yet';
  else text = 'No messages yet';
  if (unverifiedChat) text = `Unverified: ${text}`;

  return { text, trouble, stranger, ended };
}

// Where the open thread goes once its conversation has left the list: a chat the engine set aside
// gives way to the peer's live chat; anything else closes the thread (null).
export function successor(gone, list) {
  if (gone?.state !== 'active') return null;
  return relatedChats(list, gone).current?.id ?? null;
}
